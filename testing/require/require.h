#pragma once
// What a test needs from outside it: a server that scripts/services starts or a tool it
// checks results against. On a developer's machine a missing one skips the test; under CI
// (the CI variable set), where everything is installed and started, it fails the test, so
// a server that did not come up can never turn a run green by skipping.
//
//   TC_REQUIRE(!tctest::require::Env("TC_REDIS_ADDR").empty(), "TC_REDIS_ADDR not set");
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tctest::require {

inline bool UnderCI() {
  const char* v = std::getenv("CI");
  return v != nullptr && *v != '\0';
}

// The variable's value, empty when unset.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace tctest::require

// Returns from the test (or its SetUp): a failure under CI, a skip elsewhere.
#define TC_REQUIRE(present, what)                                                         \
  do {                                                                                    \
    if (!(present)) {                                                                     \
      if (::tctest::require::UnderCI()) GTEST_FAIL() << (what) << " (required under CI)"; \
      GTEST_SKIP() << (what);                                                             \
    }                                                                                     \
  } while (0)
