#pragma once
// The event-table routes of the dictionary's API.
#include <memory>

#include "tarvodata/internal/app/dictionary/table/table.h"

namespace tarvodata::internal::app::dictionary::rest::restapi {
class TarvoDataDictionaryAPI;
}

namespace tarvodata::internal::app::dictionary::rest::table {

void bindApi(restapi::TarvoDataDictionaryAPI& api, std::shared_ptr<dictionary::table::Service> service);

}  // namespace tarvodata::internal::app::dictionary::rest::table
