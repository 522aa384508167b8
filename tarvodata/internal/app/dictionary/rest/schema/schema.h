#pragma once
// The event-field, translation and column routes of the dictionary's API.
#include <memory>

#include "tarvodata/internal/app/dictionary/schema/registry.h"

namespace tarvodata::internal::app::dictionary::rest::restapi {
class TarvoDataDictionaryAPI;
}

namespace tarvodata::internal::app::dictionary::rest::schema {

// The column catalogue read the columns route needs.
class ColumnsSource {
 public:
  virtual ~ColumnsSource() = default;
  virtual core::Result<std::vector<dictionary::schema::Column>> GetColumns(const ctx::Context& c) = 0;
};

void bindApi(restapi::TarvoDataDictionaryAPI& api, std::shared_ptr<dictionary::schema::FieldService> fields,
             std::shared_ptr<ColumnsSource> columns);

}  // namespace tarvodata::internal::app::dictionary::rest::schema
