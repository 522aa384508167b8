#pragma once
// The write side of the column tests: the INSERT column lists a C++ source spells, held
// against the tables as the read lists are (pg.h's TableColumns and ListNames).
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/db.h"

namespace tctest::pg {

// The statement texts a C++ source spells: each run of adjacent string literals (plain or
// raw), escapes read, joined as the compiler joins them. A run ends at anything else, so a
// statement pieced together with "+" or a format gives one text per piece.
std::vector<std::string> SourceTexts(std::string_view source);

// Each "INSERT INTO table (columns)" of a statement's text, in order. whole is false when the
// text leaves the table or part of the list to be filled in ("INSERT INTO %s", "(%s)", or a
// list the text does not close): such a list is built from a named list, whose own test holds it.
struct InsertList {
  std::string table, list, text;  // text: the statement from "INSERT" up to the list's end
  bool whole = false;
};
std::vector<InsertList> InsertLists(std::string_view sql);

// Every INSERT that a source's texts spell whole names a column list (not the table's order),
// each name a column of its table and no name twice; anything else fails the calling test,
// naming the source and the statement. Gives the inserts left to their named lists as
// "source: text", for the caller to hold against those lists' tests.
struct Source {
  std::string name, text;
};
std::vector<std::string> ExpectInsertListsNameColumns(db::Queryer& q, const std::vector<Source>& sources);

}  // namespace tctest::pg
