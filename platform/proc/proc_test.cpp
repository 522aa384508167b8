#include "platform/proc/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/subprocess/subprocess.h"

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

TEST(Proc, ChildGetsOnlyItsStandardDescriptors) {
  int fd = ::dup(2);  // dup never sets close-on-exec
  ASSERT_GE(fd, 3);
  auto c = proc::Start(Shell("ls /proc/self/fd >&2", 4096));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_FALSE((*c)->Wait());
  ::close(fd);
  // 0, 1, 2 and the descriptor ls opens on /proc/self/fd to read it.
  EXPECT_EQ((*c)->Stderr(), "0\n1\n2\n3\n");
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

// Gone, or a zombie that nobody reaps in this container.
bool Gone(pid_t pid) {
  for (int i = 0; i < 500; i++) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    if (!(st >> id >> comm >> state) || state == "Z") return true;
    ::usleep(10000);
  }
  return false;
}

// Run only as the child process of the test below: starts a group with a grandchild in it
// and a child without a group of its own, and a test helper's child, notes their pids and
// waits to be killed.
TEST(ProcChild, DISABLED_StartsChildrenAndWaits) {
  const char* pids = std::getenv("TC_PROC_TEST_PIDS");
  ASSERT_NE(pids, nullptr);
  std::string file = pids;
  auto group = proc::Start(Shell("sleep 300 & echo $! >> " + file + "; echo $$ >> " + file + "; wait"));
  proc::Options lone_opts = Shell("echo $$ >> " + file + "; exec sleep 300");
  lone_opts.new_group = false;
  auto lone = proc::Start(lone_opts);
  auto helper = tctest::subprocess::Child::Start({"/bin/sh", "-c", "echo $$ >> " + file + "; exec sleep 300"});
  ASSERT_TRUE(group.ok() && lone.ok() && helper.ok());
  std::printf("started\n");
  std::fflush(stdout);
  ::pause();
}

// However the parent ends (here SIGKILL, where none of its code runs), its children go with
// it: the group with the grandchild in it, the child without a group, and a child a test
// started through its subprocess helper.
TEST(Proc, ChildrenDoNotOutliveAKilledParent) {
  char tmpl[] = "/tmp/proc-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string pids = std::string(tmpl) + "/pids";
  auto read_pids = [&] {
    std::ifstream f(pids);
    std::vector<pid_t> out;
    for (pid_t p; f >> p;) out.push_back(p);
    return out;
  };
  ::setenv("TC_PROC_TEST_PIDS", pids.c_str(), 1);
  auto parent = tctest::subprocess::Child::Start({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                                  "--gtest_filter=ProcChild.DISABLED_StartsChildrenAndWaits"});
  ::unsetenv("TC_PROC_TEST_PIDS");
  ASSERT_TRUE(parent.ok()) << parent.error().Message();
  std::string out;
  while (auto line = (*parent)->ReadLine(10 * core::Second)) {
    out += *line + "\n";
    if (*line == "started") break;
  }
  ASSERT_NE(out.find("started"), std::string::npos) << out;
  for (int i = 0; i < 500 && read_pids().size() < 4; i++) ::usleep(10000);
  std::vector<pid_t> started = read_pids();
  ASSERT_EQ(started.size(), 4u);
  (*parent)->Kill(SIGKILL);
  EXPECT_TRUE((*parent)->Wait(10 * core::Second).has_value());
  for (pid_t p : started) {
    EXPECT_TRUE(Gone(p)) << p;
    ::kill(p, SIGKILL);  // what a failure left behind
  }
  std::remove(pids.c_str());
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

// Lowers the soft limit, raises it again and ends with 0 when it reached the hard one.
[[noreturn]] void LowerAndRaiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_max < 128) std::_Exit(10);
  rlimit low{64, r.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(11);
  uint64_t got = proc::RaiseOpenFileLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  std::_Exit(got == r.rlim_max && now.rlim_cur == r.rlim_max ? 0 : 12);
}

// In a child, so the test process keeps its own limit.
TEST(Proc, OpenFileLimitIsRaisedToTheHardOne) {
  EXPECT_EXIT(LowerAndRaiseOpenFileLimit(), ::testing::ExitedWithCode(0), "");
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
