/*
 * Runs an action in a loop on the calling thread and sleeps between rounds. A round checks stop
 * first, then the attempt count, then the context, so stop wins over both and no pause follows the
 * last attempt.
 */
#include "local-tarvocloud/util/wait_until.h"

#include "local-tarvocloud/util/logs.h"

namespace local_tarvocloud::util {

core::Error WaitUntil(const ctx::Context& c, int times, core::Duration pause, core::Duration attempt_limit,
                      std::string_view name, const RepeatedAction& action) {
  logging::Logger log = LoggerWithCtxData(&c).With("actionName", name);
  log.WithFields({{"repeatInterval", pause}, {"times", times}}).Trace("repeating action started");
  for (int i = 0;; i++) {
    log.With("i", i).Trace("iteration started");
    std::pair<bool, core::Error> r;
    if (attempt_limit.Nanoseconds() != 0) {
      // A new child context each round, so a slow attempt doesn't use up the time of the next one.
      auto [attempt, cancel] = c.WithTimeout(attempt_limit);
      r = action(attempt);
      cancel();
    } else {
      r = action(c);
    }
    auto [stop, err] = r;
    TraceWithError(log.With("stop", stop), err, "iteration finished");
    if (stop) {
      log.Trace("action stopped");
      return err;
    }
    // i starts at 0: times = 3 ends at i = 2 after three calls, times = 0 at i = 0 after one.
    if (i + 1 >= times) {
      if (err) return core::Errorf("%s failed %d times: %w", name, i + 1, err);
      return core::Errorf("%s failed %d times", name, i + 1);
    }
    // Sleep the pause, or less when the context ends first.
    core::Duration wait = pause;
    // rem is empty when the context has no deadline; a negative rest is raised to zero.
    if (auto rem = c.Remaining(); rem && *rem < wait) wait = std::max(*rem, core::Duration());
    core::SleepFor(wait, c.StopToken());
    if (auto cerr = c.Err()) {
      log.Debug("context canceled");
      return cerr;
    }
  }
}

}  // namespace local_tarvocloud::util
