/*
 * Reads SQL column lists with small hand-written scanners and holds the INSERT statements found in
 * C++ source text against a live database. A list is split by Items, and ItemColumn then picks one
 * name from each piece. The write side chains SourceTexts, InsertLists and ListColumns, and
 * compares the names with what TableColumns reads. The scanners keep their state in locals and
 * only move an index forward, so an unclosed quote, comment or bracket runs to the end of the text
 * instead of raising an error.
 */
#include <algorithm>
#include <cctype>
#include <map>

#include "testing/pg/inserts.h"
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
    // Inside a quote only the same quote character counts. A doubled one ('it''s, x') closes and
    // reopens at once, so the comma after it still does not split.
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
  // No comma follows the last item, so it is added here. An empty list thus gives one empty item,
  // which ItemColumn reads as no column.
  out.push_back(list.substr(begin));
  return out;
}

// The first name in the item that is neither a function called nor a qualifier, with the
// qualifier it had.
ListItem ItemColumn(std::string_view item) {
  size_t i = 0;
  // Looks past blanks without moving i, so "count (*)" is still seen as a call.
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
      // Numbers and called functions are passed over, and the scan goes on into the arguments: in
      // "coalesce(w.version, 0) < 1" coalesce is skipped, w becomes the qualifier and version is
      // the answer.
      if (std::isdigit(static_cast<unsigned char>(name[0])) || next_is('(')) continue;
      if (next_is('.')) {
        qualifier = name;
        continue;
      }
      return {qualifier, name};
    } else {
      // A dot or a blank keeps the qualifier for the name after it; any other sign drops it, so it
      // cannot stick to an unrelated name.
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

namespace {

// The literal that starts at i (its opening quote, or the R of a raw one), read; i ends past it.
std::string ReadLiteral(std::string_view s, size_t& i) {
  std::string out;
  if (s[i] == 'R') {
    size_t open = s.find('(', i + 2);
    if (open == std::string_view::npos) return i = s.size(), out;
    // The delimiter before the bracket is part of the closing mark: R"x(one "two")x" ends only at
    // )x", so the inner quotes stay in the text.
    const std::string close = ")" + std::string(s.substr(i + 2, open - i - 2)) + "\"";
    size_t end = s.find(close, open + 1);
    if (end == std::string_view::npos) end = s.size();
    out = std::string(s.substr(open + 1, end - open - 1));
    // Without a closing mark end is already s.size(), and the sum would pass it; the minimum keeps
    // i in range for the callers.
    i = std::min(s.size(), end + close.size());
    return out;
  }
  for (i++; i < s.size() && s[i] != '"'; i++) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char e = s[++i];
    // \n and \t become control characters; any other escape gives the character after the
    // backslash, which covers \" and \\.
    out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
  }
  i = std::min(s.size(), i + 1);
  return out;
}

// Past blanks and comments from i.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      i++;
    } else if (s.substr(i, 2) == "//") {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (s.substr(i, 2) == "/*") {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  return i;
}

// Whether a literal starts at i: a quote, or R and a quote after no other name character.
bool LiteralAt(std::string_view s, size_t i) {
  if (i >= s.size()) return false;
  if (s[i] == '"') return true;
  // An R at the end of a longer name is not a raw prefix. The 8 is let through for u8R literals.
  return s[i] == 'R' && i + 1 < s.size() && s[i + 1] == '"' && (i == 0 || !Word(s[i - 1]) || s[i - 1] == '8');
}

// word must be given in upper case, as only the text is folded. Both ends must be word boundaries,
// so "inserted_at" does not match INSERT.
bool StartsWithWord(std::string_view s, size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); k++)
    if (std::toupper(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
  return (i == 0 || !Word(s[i - 1])) && (i + word.size() == s.size() || !Word(s[i + word.size()]));
}

}  // namespace

std::vector<std::string> SourceTexts(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    // Comments go first, so that a quote inside one never opens a literal.
    size_t j = SkipSpace(s, i);
    if (j != i) {
      i = j;
      continue;
    }
    if (LiteralAt(s, i)) {
      std::string text;
      // Joins a run: blanks and comments after each literal are skipped, and the first other
      // character ends it with i already on that character.
      while (LiteralAt(s, i)) {
        text += ReadLiteral(s, i);
        i = SkipSpace(s, i);
      }
      out.push_back(std::move(text));
    } else if (s[i] == '\'') {
      // A character literal, unless it separates digits (1'000).
      if (i > 0 && std::isalnum(static_cast<unsigned char>(s[i - 1]))) {
        i++;
        continue;
      }
      // Passes the whole character literal, so that '"' opens no string. A backslash takes the
      // next character along, so '\'' does not end early.
      for (i++; i < s.size() && s[i] != '\''; i++)
        if (s[i] == '\\') i++;
      i++;
    } else {
      i++;
    }
  }
  return out;
}

std::vector<InsertList> InsertLists(std::string_view sql) {
  std::vector<InsertList> out;
  for (size_t at = 0; at < sql.size(); at++) {
    if (!StartsWithWord(sql, at, "INSERT")) continue;
    size_t i = at + 6;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) i++;
    if (!StartsWithWord(sql, i, "INTO")) continue;
    i += 4;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) i++;
    InsertList l;
    size_t start = i;
    // A "%s" stands for a table the format fills in.
    while (i < sql.size() && (Word(sql[i]) || sql[i] == '.' || sql[i] == '"' || sql[i] == '%')) i++;
    l.table = std::string(sql.substr(start, i - start));
    // The quotes go because the catalogue holds bare names, and the table is looked up by this
    // one.
    l.table.erase(std::remove(l.table.begin(), l.table.end(), '"'), l.table.end());
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) i++;
    bool closed = true;
    if (i < sql.size() && sql[i] == '(') {
      int depth = 0;
      size_t open = i;
      for (; i < sql.size(); i++) {
        if (sql[i] == '(') depth++;
        if (sql[i] == ')' && --depth == 0) break;
      }
      closed = i < sql.size();
      l.list = std::string(sql.substr(open + 1, (closed ? i : sql.size()) - open - 1));
      if (closed) i++;
    } else if (i == sql.size()) {
      closed = false;  // the list follows outside this text
    }
    l.text = std::string(sql.substr(at, i - at));
    // "INSERT INTO t SELECT ..." counts as whole with an empty list, which the caller reports;
    // "INSERT INTO t (" and "INSERT INTO t (%s)" do not.
    l.whole = !l.table.empty() && closed && (l.table + l.list).find('%') == std::string::npos;
    out.push_back(std::move(l));
    // The loop's own increment brings at back to i, so a second INSERT in the same text is found
    // too.
    at = i - 1;
  }
  return out;
}

std::vector<std::string> ExpectInsertListsNameColumns(db::Queryer& q, const std::vector<Source>& sources) {
  std::vector<std::string> left;
  std::map<std::string, std::vector<std::string>> tables;
  for (const Source& src : sources) {
    for (const std::string& text : SourceTexts(src.text)) {
      for (const InsertList& l : InsertLists(text)) {
        if (!l.whole) {
          left.push_back(src.name + ": " + l.text);
          continue;
        }
        SCOPED_TRACE(src.name + ": " + l.text);
        if (l.list.empty()) {
          ADD_FAILURE() << "an insert that names no columns writes them in the table's order";
          continue;
        }
        auto [it, fresh] = tables.try_emplace(l.table);
        // Each table is read once per call. An empty result is kept as well, so a missing table
        // fails once and not at every insert into it.
        if (fresh) it->second = TableColumns(q, l.table);
        if (it->second.empty()) continue;  // the read has failed the test
        std::map<std::string, int> named;
        for (const std::string& c : ListColumns(l.list)) {
          if (c.empty()) {
            ADD_FAILURE() << "an item of the list names no column";
            continue;
          }
          // The count before the increment is 1 only at the second mention, so a name given three
          // times is reported once.
          if (named[c]++ == 1) ADD_FAILURE() << c << " is named more than once";
          if (std::find(it->second.begin(), it->second.end(), c) == it->second.end())
            ADD_FAILURE() << l.table << " has no column " << c;
        }
      }
    }
  }
  return left;
}

}  // namespace tctest::pg
