#include "platform/winsvc/winsvc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(Winsvc, ChangeRequestPrintsWithFieldNames) {
  winsvc::ChangeRequest r;
  r.cmd = winsvc::Cmd::kStop;
  r.current_status = {winsvc::State::kRunning, winsvc::kAcceptStop | winsvc::kAcceptShutdown};
  EXPECT_EQ(core::Sprintf("change: %+v", r),
            "change: {Cmd:1 EventType:0 EventData:0 CurrentStatus:{State:4 Accepts:5 CheckPoint:0 WaitHint:0}}");
}

TEST(Winsvc, RequestsDrainBeforeClosing) {
  winsvc::Requests q;
  q.Push({winsvc::Cmd::kInterrogate});
  q.Close();
  q.Push({winsvc::Cmd::kStop});  // after the close: dropped
  auto a = q.Pop();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->cmd, winsvc::Cmd::kInterrogate);
  EXPECT_FALSE(q.Pop().has_value());
}

// Records what it was asked and stops on the first Stop.
class StopHandler : public winsvc::Handler {
 public:
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, winsvc::Requests& requests,
                                    winsvc::StatusSink& status) override {
    this->args = args;
    status.Report({winsvc::State::kRunning, winsvc::kAcceptStop | winsvc::kAcceptShutdown});
    running = true;
    while (auto r = requests.Pop()) {
      cmds.push_back(*r);
      if (r->cmd == winsvc::Cmd::kStop || r->cmd == winsvc::Cmd::kShutdown) break;
    }
    status.Report({winsvc::State::kStopped});
    return {code != 0, code};
  }
  std::vector<std::string> args;
  std::vector<winsvc::ChangeRequest> cmds;
  std::atomic<bool> running{false};
  uint32_t code = 0;
};

void SignalWhenRunning(StopHandler& h, int sig) {
  core::Go("test-signal", [&h, sig] {
    while (!h.running) ::usleep(1000);
    ::kill(::getpid(), sig);
  });
}

// Each stop signal is one Stop request carrying the last status; SIGCHLD is no stop.
TEST(Winsvc, StopSignalsBecomeStopRequests) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    StopHandler h;
    ::kill(::getpid(), SIGCHLD);  // ignored by default and never a request
    SignalWhenRunning(h, sig);
    EXPECT_FALSE(winsvc::RunConsole("TarvoNet", h));
    ASSERT_EQ(h.cmds.size(), 1u) << sig;
    EXPECT_EQ(h.cmds[0].cmd, winsvc::Cmd::kStop);
    EXPECT_EQ(h.cmds[0].current_status.state, winsvc::State::kRunning);
    EXPECT_EQ(h.args, std::vector<std::string>{"TarvoNet"});
  }
}

TEST(Winsvc, NonZeroExitCodeIsAnError) {
  StopHandler h;
  h.code = 1;
  SignalWhenRunning(h, SIGTERM);
  core::Error err = winsvc::RunService("TarvoNet", h);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "exit status 1");
}

TEST(Winsvc, EventTextCarriesTheEventIdUnlessTurnedOff) {
  EXPECT_EQ(winsvc::EventText("stop nginx successfully", {}), "[1] stop nginx successfully");
  EXPECT_EQ(winsvc::EventText("stop nginx successfully", {.event_id_prefix = false}), "stop nginx successfully");
  EXPECT_EQ(winsvc::EventText("100% [x]", {.event_id_prefix = false}), "100% [x]");  // no format directives
}

// The service manager's mark decides alone; an empty one is no mark.
TEST(Winsvc, ServiceManagerStartIsMarkedByInvocationId) {
  ::setenv("INVOCATION_ID", "0123456789abcdef", 1);
  EXPECT_TRUE(winsvc::StartedByServiceManager());
  auto interactive = winsvc::IsAnInteractiveSession();
  ASSERT_TRUE(interactive.ok());
  EXPECT_FALSE(*interactive);
  ::setenv("INVOCATION_ID", "", 1);
  EXPECT_FALSE(winsvc::StartedByServiceManager());
  ::unsetenv("INVOCATION_ID");
  EXPECT_FALSE(winsvc::StartedByServiceManager());
}

// Before the event log opens (the test below opens it): the standard-error lines.
TEST(Winsvc, ConsoleMessagesAndChildStarts) {
  ASSERT_FALSE(winsvc::EventLogOpen());
  ::testing::internal::CaptureStderr();
  winsvc::LogLevel("warning", "100% odd");
  auto missing = winsvc::InvokeChild("Svc", {.path = "/nonexistent/nginx/nginx", .dir = "/tmp"});
  auto ok = winsvc::InvokeChild("Svc", {.path = "/bin/true", .dir = "/tmp"});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" [warning] 100% odd\n"), std::string::npos) << err;
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(err.find(" [info] trying to invoke /nonexistent/nginx/nginx for Svc service with working dir /tmp\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" [error] invoke /nonexistent/nginx/nginx for Svc service with working dir /tmp failed with "
                     "error fork/exec /nonexistent/nginx/nginx: No such file or directory. Output: \n"),
            std::string::npos)
      << err;
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE((*ok)->Wait());
  EXPECT_NE(
      err.find(" [info] invoke /bin/true for Svc service with working dir /tmp successfully completed. Output: \n"),
      std::string::npos)
      << err;
}

TEST(Winsvc, ProgramDirIsTheGivenOneOrTheExecutables) {
  auto given = winsvc::ProgramDir("Svc", "/opt/x");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(*given, "/opt/x");
  auto own = winsvc::ProgramDir("Svc");
  auto exe = proc::ExecutableDir();
  ASSERT_TRUE(own.ok() && exe.ok());
  EXPECT_EQ(*own, *exe);
}

TEST(Winsvc, EventLogOpensOnce) {
  EXPECT_FALSE(winsvc::EventLogOpen());
  EXPECT_FALSE(winsvc::OpenEventLog("TarvoNet"));
  EXPECT_FALSE(winsvc::OpenEventLog("Other"));
  EXPECT_TRUE(winsvc::EventLogOpen());
  winsvc::EventInfo("winsvc test message");  // reaches syslog where one listens
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that only the runner's signal thread takes them.
  winsvc::BlockStopSignals();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
