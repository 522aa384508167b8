/*
 * Fills a small table through Key and checks, row by row, which text a look-up ends with.
 */
#include "tarvodata/internal/pkg/client/dictionary/dictionary.h"

#include <gtest/gtest.h>

namespace tarvodata::internal::pkg::client::dictionary {
namespace {

TEST(FieldsValuesTranslations, Get) {
  FieldsValuesTranslations t;
  t[FieldsValuesTranslations::Key("event.type", "en", "1", "default")] = "Motion";
  t[FieldsValuesTranslations::Key("event.type", "en", "1", "acme")] = "Acme motion";
  t[FieldsValuesTranslations::Key("event.type", "ru", "1", "default")] = "Движение";
  struct Case {
    std::string lang, value, vendor;
    std::vector<std::string> fallback;
    std::string want;
  };
  // The last row has "EN" where the table has "en": case is not folded, so it finds nothing.
  for (const auto& c : std::vector<Case>{
           {"en", "1", "acme", {}, "Acme motion"},
           {"en", "1", "other", {}, "Motion"},
           {"en", "1", "default", {}, "Motion"},
           {"ru", "1", "acme", {}, "Движение"},
           {"en", "2", "acme", {}, ""},
           {"en", "2", "acme", {"first", "second"}, "first"},
           {"EN", "1", "acme", {}, ""},
       }) {
    SCOPED_TRACE(c.lang + " " + c.value + " " + c.vendor);
    // An initializer_list cannot be made from a vector, so its elements are spelled out; a row
    // therefore has either no fallback or at least two.
    std::string got = c.fallback.empty()
                          ? t.Get("event.type", c.lang, c.value, c.vendor)
                          : t.Get("event.type", c.lang, c.value, c.vendor, {c.fallback[0], c.fallback[1]});
    EXPECT_EQ(got, c.want);
  }
  // A ';' in the value is kept as it is: "c;d" with "e" gives the same key as "c" with "d;e".
  EXPECT_EQ(FieldsValuesTranslations::Key("a", "b", "c;d", "e"), "a;b;c;d;e");
}

}  // namespace
}  // namespace tarvodata::internal::pkg::client::dictionary
