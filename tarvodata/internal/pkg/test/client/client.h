#pragma once
// The in-process view of the dictionary for the writer and the query services: the look-up
// maps they need, read from the catalogues anew on every call.
#include <memory>

#include "platform/core/core.h"
#include "tarvodata/internal/pkg/client/dictionary/dictionary.h"
#include "tarvodata/internal/pkg/engine/descriptor.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"
#include "tarvodata/internal/pkg/storage/datatype/datatype.h"

namespace tarvodata::internal::pkg::test::client {

// Safe for concurrent use; every map returned is the caller's own.
class DictionaryClient {
 public:
  virtual ~DictionaryClient() = default;
  virtual core::Result<storage::datatype::StorageColumnsTypes> GetSchemaColumns() = 0;
  virtual core::Result<engine::EventsFieldsDescriptors> GetFieldsDescriptors() = 0;
  virtual core::Result<pkg::client::dictionary::FieldsValuesTranslations> GetFieldsValuesTranslations() = 0;
  virtual core::Result<engine::EventsTables> GetEventsTables() = 0;
};

// Runs nothing against the database until called.
std::shared_ptr<DictionaryClient> NewDictionaryClient(std::shared_ptr<postgres::Postgres> db);

}  // namespace tarvodata::internal::pkg::test::client
