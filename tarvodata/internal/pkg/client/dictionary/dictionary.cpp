/*
 * Builds the text keys of the event-field translations and looks them up, falling back from the
 * vendor's own entry to the shared one.
 */
#include "tarvodata/internal/pkg/client/dictionary/dictionary.h"

#include "platform/core/fmt.h"

namespace tarvodata::internal::pkg::client::dictionary {

std::string FieldsValuesTranslations::Key(std::string_view field, std::string_view lang, std::string_view value,
                                          std::string_view vendor) {
  // The parts are joined unescaped, so a ';' inside one can make different parts give the same
  // key.
  return core::Sprintf("%s;%s;%s;%s", field, lang, value, vendor);
}

std::string FieldsValuesTranslations::Get(std::string_view field, std::string_view lang, std::string_view value,
                                          std::string_view vendor,
                                          std::initializer_list<std::string_view> fallback) const {
  // find, unlike operator[], adds no empty entry on a miss.
  if (auto it = find(Key(field, lang, value, vendor)); it != end()) return it->second;
  if (auto it = find(Key(field, lang, value, "default")); it != end()) return it->second;
  if (fallback.size() > 0) return std::string(*fallback.begin());
  return "";
}

}  // namespace tarvodata::internal::pkg::client::dictionary
