#pragma once
// The value translations of the event fields as the query services look them up.
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarvodata::internal::pkg::client::dictionary {

// "field;lang;value;vendor" to the translated text.
class FieldsValuesTranslations : public std::unordered_map<std::string, std::string> {
 public:
  static std::string Key(std::string_view field, std::string_view lang, std::string_view value,
                         std::string_view vendor);
  // The vendor's text, else the "default" one, else the first fallback, else "". The
  // language is matched as given (the catalogue keeps lower case).
  std::string Get(std::string_view field, std::string_view lang, std::string_view value, std::string_view vendor,
                  std::initializer_list<std::string_view> fallback = {}) const;
};

}  // namespace tarvodata::internal::pkg::client::dictionary
