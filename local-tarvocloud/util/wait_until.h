#pragma once
// Repeats an action until it says stop or its attempts run out.
#include <functional>
#include <string_view>
#include <utility>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"

namespace local_tarvocloud::util {

// The action answers whether to stop and its error.
using RepeatedAction = std::function<std::pair<bool, core::Error>(const ctx::Context&)>;

// Runs action up to `times` times (at least once), `pause` apart, each attempt limited
// to `attempt_limit` (zero: none). Stop ends with the attempt's error; running out
// fails with "<name> failed <n> times[: <last error>]"; a context ended during a pause
// gives its error.
core::Error WaitUntil(const ctx::Context& c, int times, core::Duration pause, core::Duration attempt_limit,
                      std::string_view name, const RepeatedAction& action);

}  // namespace local_tarvocloud::util
