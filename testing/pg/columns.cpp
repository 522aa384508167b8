#include <cctype>

#include "testing/pg/pg.h"

namespace tctest::pg {

namespace {

bool Word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The items of a list, split at the commas outside parentheses and quotes.
std::vector<std::string_view> Items(std::string_view list) {
  std::vector<std::string_view> out;
  int depth = 0;
  char quote = 0;
  size_t begin = 0;
  for (size_t i = 0; i < list.size(); i++) {
    char c = list[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      depth++;
    } else if (c == ')') {
      depth--;
    } else if (c == ',' && depth == 0) {
      out.push_back(list.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  out.push_back(list.substr(begin));
  return out;
}

// The first name in the item that is neither a function called nor a qualifier, with the
// qualifier it had.
ListItem ItemColumn(std::string_view item) {
  size_t i = 0;
  auto next_is = [&](char want) {
    size_t j = i;
    while (j < item.size() && std::isspace(static_cast<unsigned char>(item[j]))) j++;
    return j < item.size() && item[j] == want;
  };
  std::string qualifier;
  while (i < item.size()) {
    char c = item[i];
    if (c == '\'') {
      size_t end = item.find('\'', i + 1);
      i = end == std::string_view::npos ? item.size() : end + 1;
    } else if (c == '"') {
      size_t end = item.find('"', i + 1);
      if (end == std::string_view::npos) return {qualifier, std::string(item.substr(i + 1))};
      std::string name(item.substr(i + 1, end - i - 1));
      i = end + 1;
      if (!next_is('.')) return {qualifier, name};
      qualifier = name;
    } else if (c == '$') {
      for (i++; i < item.size() && Word(item[i]);) i++;
    } else if (Word(c)) {
      size_t start = i;
      while (i < item.size() && Word(item[i])) i++;
      std::string name(item.substr(start, i - start));
      // What follows AS is the item's own name, not a column.
      if (name == "AS" || name == "as") return {};
      if (std::isdigit(static_cast<unsigned char>(name[0])) || next_is('(')) continue;
      if (next_is('.')) {
        qualifier = name;
        continue;
      }
      return {qualifier, name};
    } else {
      if (c != '.' && !std::isspace(static_cast<unsigned char>(c))) qualifier.clear();
      i++;
    }
  }
  return {};
}

}  // namespace

std::vector<ListItem> ListNames(std::string_view list) {
  std::vector<ListItem> out;
  for (std::string_view item : Items(list)) out.push_back(ItemColumn(item));
  return out;
}

std::vector<std::string> ListColumns(std::string_view list) {
  std::vector<std::string> out;
  for (ListItem& n : ListNames(list)) out.push_back(std::move(n.column));
  return out;
}

}  // namespace tctest::pg
