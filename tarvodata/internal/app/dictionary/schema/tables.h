#pragma once
// What the storage migrations create events tables through: a table by name and version,
// made only when missing, by the definitions of the configured store.
#include <string_view>

#include "platform/core/core.h"

namespace tarvodata::internal::app::dictionary::schema {

class TablesCreator {
 public:
  virtual ~TablesCreator() = default;
  // "creator for table %s and version %d not found" for a pair no definition has.
  virtual core::Error CreateTable(std::string_view table, int version) = 0;
};

}  // namespace tarvodata::internal::app::dictionary::schema
