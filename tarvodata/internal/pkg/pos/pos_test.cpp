/*
 * Checks which table each language code selects and that both tables title the same functions.
 */
#include "tarvodata/internal/pkg/pos/pos.h"

#include <gtest/gtest.h>

namespace tarvodata::internal::pkg::pos {
namespace {

TEST(DocumentFunctions, TitlesByLanguage) {
  EXPECT_EQ(DocumentFunctionTitles("ru").at("doc_print"), "Чек закрыт");
  for (std::string_view lang : {"RU", "en", "", "ru-RU", "ru "})
    EXPECT_EQ(DocumentFunctionTitles(lang).at("doc_print"), "Receipt closed") << lang;
  ASSERT_EQ(DocumentFunctionTitlesRu.size(), 10u);
  ASSERT_EQ(DocumentFunctionTitlesEn.size(), 10u);
  // With both sizes equal to 10, finding each Russian key in the English table proves the key sets
  // identical.
  for (const auto& [k, v] : DocumentFunctionTitlesRu) EXPECT_EQ(DocumentFunctionTitlesEn.count(k), 1u) << k;
  EXPECT_EQ(DocumentFunctionTitlesEn.count("refund"), 0u);
}

}  // namespace
}  // namespace tarvodata::internal::pkg::pos
