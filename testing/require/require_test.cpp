/*
 * Runs a disabled test of this same binary in a child process under several values of CI, then
 * checks its exit status and output. A child is needed because the failure being provoked would
 * otherwise count against the test that checks it.
 */
#include "testing/require/require.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/subprocess/subprocess.h"

namespace {

// Run only by the test below, as a child process of this binary.
TEST(RequireChild, DISABLED_NeedsWhatIsMissing) { TC_REQUIRE(false, "the server is missing"); }

// A status of -1 stands for a child that did not start or did not end in time.
struct Outcome {
  int status = -1;
  std::string out;
};

// Changes CI in this process for the child to inherit, so the caller has to restore it.
Outcome RunChild(const char* ci) {
  if (ci)
    ::setenv("CI", ci, 1);
  else
    ::unsetenv("CI");
  auto c = tctest::subprocess::Child::Start(
      {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=RequireChild.DISABLED_NeedsWhatIsMissing"});
  Outcome o;
  if (!c.ok()) return o;
  while (auto line = (*c)->ReadLine(10 * core::Second)) o.out += *line + "\n";
  o.status = (*c)->Wait(10 * core::Second).value_or(-1);
  return o;
}

TEST(Require, SkipsOnADevelopersMachineAndFailsUnderCI) {
  const char* was = std::getenv("CI");
  // Copied because the setenv calls in RunChild may invalidate the pointer getenv returned.
  std::string saved = was ? was : "";
  struct Case {
    const char* ci;
    int status;
    const char* out_has;
  } cases[] = {
      {nullptr, 0, "[  SKIPPED ] RequireChild.DISABLED_NeedsWhatIsMissing"},
      {"", 0, "[  SKIPPED ] RequireChild.DISABLED_NeedsWhatIsMissing"},
      {"true", 1, "the server is missing (required under CI)"},
  };
  for (const auto& c : cases) {
    Outcome o = RunChild(c.ci);
    EXPECT_EQ(o.status, c.status) << (c.ci ? c.ci : "unset") << "\n" << o.out;
    EXPECT_NE(o.out.find(c.out_has), std::string::npos) << o.out;
  }
  if (was)
    ::setenv("CI", saved.c_str(), 1);
  else
    ::unsetenv("CI");
}

}  // namespace
