#pragma once
// The functions of point-of-sale receipt operations and their titles in two languages,
// fixed in the program rather than in the catalogue's translations.
#include <map>
#include <string>
#include <string_view>

namespace tarvodata::internal::pkg::pos {

using DocumentFunction = std::string;

// Read-only after start; safe for any number of readers.
extern const std::map<DocumentFunction, std::string> DocumentFunctionTitlesRu;
extern const std::map<DocumentFunction, std::string> DocumentFunctionTitlesEn;

// The Russian table for exactly "ru", the English one for any other language.
const std::map<DocumentFunction, std::string>& DocumentFunctionTitles(std::string_view lang);

}  // namespace tarvodata::internal::pkg::pos
