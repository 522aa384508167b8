/*
 * Holds the titles of receipt operations as two constant maps, Russian and English, and picks one
 * by language code.
 */
#include "tarvodata/internal/pkg/pos/pos.h"

namespace tarvodata::internal::pkg::pos {

// Both tables must have the same keys: a function added to one only would have no title in the
// other language.
const std::map<DocumentFunction, std::string> DocumentFunctionTitlesRu = {
    {"login", "Вход пользователя"},    {"logout", "Выход пользователя"},    {"doc_start", "Чек открыт"},
    {"doc_print", "Чек закрыт"},       {"doc_annulate", "Чек аннулирован"}, {"doc_total", "Итог"},
    {"payment", "Платеж принят"},      {"item_add", "Товар добавлен"},      {"item_annulate", "Товар удален"},
    {"item_changed", "Товар изменен"},
};

const std::map<DocumentFunction, std::string> DocumentFunctionTitlesEn = {
    {"login", "User login"},          {"logout", "User logout"},         {"doc_start", "Receipt opened"},
    {"doc_print", "Receipt closed"},  {"doc_annulate", "Receipt annul"}, {"doc_total", "Receipt total"},
    {"payment", "Payment accepted"},  {"item_add", "Item added"},        {"item_annulate", "Item deleted"},
    {"item_changed", "Item changed"},
};

// Returns a reference to a table that lives as long as the program, so nothing is copied.
const std::map<DocumentFunction, std::string>& DocumentFunctionTitles(std::string_view lang) {
  return lang == "ru" ? DocumentFunctionTitlesRu : DocumentFunctionTitlesEn;
}

}  // namespace tarvodata::internal::pkg::pos
