/*
 * Checks WaitUntil in one test, case after case: attempts running out, stop with and without an
 * error, a zero count, cancellation during a pause and the limit per attempt. It runs on the real
 * clock, and calls and err are reused between cases.
 */
#include "local-tarvocloud/util/wait_until.h"

#include <gtest/gtest.h>

namespace u = local_tarvocloud::util;

TEST(WaitUntil, AttemptsStopsAndCancellation) {
  const core::Error x = core::errors::New("X");
  int calls = 0;
  auto start = core::Now();
  auto err = u::WaitUntil(ctx::Context(), 3, 20 * core::Millisecond, core::Duration(), "connecting DB",
                          [&](const ctx::Context&) {
                            calls++;
                            return std::pair<bool, core::Error>{false, x};
                          });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(err.Message(), "connecting DB failed 3 times: X");
  // The last error stays wrapped, so Is still finds x behind the longer message.
  EXPECT_TRUE(core::errors::Is(err, x));
  EXPECT_GE(core::Now().Sub(start), 40 * core::Millisecond);  // two pauses

  calls = 0;
  // Stop returns x itself, without the "failed" text, and the one-second pause is never reached.
  err = u::WaitUntil(ctx::Context(), 5, core::Second, core::Duration(), "a", [&](const ctx::Context&) {
    calls++;
    return std::pair<bool, core::Error>{true, x};
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err, x);

  EXPECT_FALSE(u::WaitUntil(ctx::Context(), 5, core::Second, core::Duration(), "a", [](const ctx::Context&) {
    return std::pair<bool, core::Error>{true, nullptr};
  }));
  // The action reports no error, so the message ends after the count.
  EXPECT_EQ(u::WaitUntil(ctx::Context(), 0, core::Second, core::Duration(), "once",
                         [](const ctx::Context&) {
                           return std::pair<bool, core::Error>{false, nullptr};
                         })
                .Message(),
            "once failed 1 times");

  auto [c, cancel] = ctx::Context().WithCancel();
  // Cancels after about 30 ms, while WaitUntil is in its 10 s pause, so the sleep has to end
  // early.
  auto t = core::Spawn("cancel", [&](std::stop_token) {
    core::SleepFor(30 * core::Millisecond);
    cancel();
  });
  err = u::WaitUntil(c, 10, 10 * core::Second, core::Duration(), "download face", [](const ctx::Context&) {
    return std::pair<bool, core::Error>{false, nullptr};
  });
  EXPECT_EQ(err, ctx::Canceled);
  EXPECT_EQ(err.Message(), "context canceled");

  // Each attempt gets its own time limit.
  bool saw_deadline = false;
  EXPECT_FALSE(
      u::WaitUntil(ctx::Context(), 1, core::Second, 50 * core::Millisecond, "limited", [&](const ctx::Context& a) {
        // The parent context has no deadline, so one seen here comes from attempt_limit.
        saw_deadline = a.Deadline().has_value();
        return std::pair<bool, core::Error>{true, nullptr};
      }));
  EXPECT_TRUE(saw_deadline);
}
