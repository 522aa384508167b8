#pragma once
// The time-period route of the dictionary's API.
#include <memory>

#include "tarvodata/internal/app/dictionary/timeperiod/timeperiod.h"

namespace tarvodata::internal::app::dictionary::rest::restapi {
class TarvoDataDictionaryAPI;
}

namespace tarvodata::internal::app::dictionary::rest::timeperiod {

void bindApi(restapi::TarvoDataDictionaryAPI& api, std::shared_ptr<dictionary::timeperiod::Service> service);

}  // namespace tarvodata::internal::app::dictionary::rest::timeperiod
