#include "platform/proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

proc::Options Shell(std::string script, size_t limit = 0) {
  proc::Options o;
  o.path = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.stderr_limit = limit;
  return o;
}

TEST(Proc, ExitStatusAndCapturedErrorOutput) {
  auto c = proc::Start(Shell("echo out; echo err >&2; exit 3", 4096));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  core::Error err = (*c)->Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 3");
  EXPECT_EQ((*c)->Stderr(), "err\n");            // standard output is not collected
  EXPECT_FALSE((*c)->Wait().Message().empty());  // a second wait gives the same outcome
}

TEST(Proc, ErrorOutputKeepsOnlyItsTail) {
  // 200 KiB of error output with a limit of 1 KiB: the buffer never grows past the limit.
  auto c =
      proc::Start(Shell("i=0; while [ $i -lt 200 ]; do head -c 1024 /dev/zero | tr '\\0' a >&2; i=$((i+1)); "
                        "done; printf END >&2",
                        1024));
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->Wait());
  std::string tail = (*c)->Stderr();
  ASSERT_EQ(tail.size(), 1024u);
  EXPECT_EQ(tail.substr(1021), "END");
  EXPECT_EQ(tail.substr(0, 5), "aaaaa");
}

TEST(Proc, MissingProgramIsAnErrorAtStart) {
  proc::Options o;
  o.path = "/nonexistent/nginx/nginx";
  auto c = proc::Start(o);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Message().find("fork/exec /nonexistent/nginx/nginx"), std::string::npos) << c.error().Message();
  o.path = "/bin/true";
  o.dir = "/nonexistent-dir";
  EXPECT_FALSE(proc::Start(o).ok());
}

TEST(Proc, WorkingDirectoryAndInheritedEnvironment) {
  ::setenv("TC_PROC_TEST_VAR", "v1", 1);
  auto o = Shell("pwd >&2; printf %s \"$TC_PROC_TEST_VAR\" >&2", 4096);
  o.dir = "/tmp";
  auto c = proc::Start(o);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->Wait());
  EXPECT_EQ((*c)->Stderr(), "/tmp\nv1");
}

TEST(Proc, GroupKillReachesGrandchildren) {
  char tmpl[] = "/tmp/proc-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string pidfile = std::string(tmpl) + "/pid";
  auto c = proc::Start(Shell("sleep 60 & echo $! > " + pidfile + "; wait"));
  ASSERT_TRUE(c.ok());
  pid_t grandchild = 0;
  for (int i = 0; i < 200 && grandchild == 0; i++) {
    std::ifstream f(pidfile);
    f >> grandchild;
    if (grandchild == 0) ::usleep(10000);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), (*c)->Pid());  // the child leads its own group
  EXPECT_FALSE((*c)->SignalGroup(SIGKILL));
  EXPECT_EQ((*c)->Wait().Message(), "signal: killed");
  // The grandchild is reparented and reaped elsewhere; it must be gone or a zombie.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; i++) {
    std::ifstream st("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    if (!(st >> pid >> comm >> state) || state == "Z")
      gone = true;
    else
      ::usleep(10000);
  }
  EXPECT_TRUE(gone);
  std::remove(pidfile.c_str());
  ::rmdir(tmpl);
}

TEST(Proc, SignalAfterTheEndIsRefused) {
  auto c = proc::Start(Shell("exit 0"));
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->Wait());
  EXPECT_TRUE((*c)->Ended());
  core::Error err = (*c)->Signal(SIGKILL);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "os: process already finished");
}

TEST(Proc, WaitForTimesOutOnARunningChild) {
  auto c = proc::Start(Shell("sleep 60"));
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE((*c)->WaitFor(20 * core::Millisecond).has_value());
  EXPECT_FALSE((*c)->Signal(SIGTERM));
  auto r = (*c)->WaitFor(10 * core::Second);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Message(), "signal: terminated");
}

TEST(Proc, ExecutableDirIsTheTestBinarysFolder) {
  auto d = proc::ExecutableDir();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(::access((*d + "/platform_proc_test").c_str(), X_OK), 0) << *d;
}

// What is still buffered goes out; destructors of statics do not run.
TEST(Proc, ExitFlushesStreamsAndEndsWithTheStatus) {
  std::string path = ::testing::TempDir() + "/proc-exit-" + core::NewUUID();
  EXPECT_EXIT(
      {
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("buffered", f);
        proc::Exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  std::ifstream in(path);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "buffered");
  std::remove(path.c_str());
}

}  // namespace
