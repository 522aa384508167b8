// The service shell with stand-in children: a server that fails while nginx and the upload
// service are being started leaves none of them running.
#include "local-tarvocloud/main/local-tarvocloud/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

namespace local_tarvocloud::main::local_tarvocloud {
namespace {

namespace fs = std::filesystem;

std::vector<pid_t> ReadPids(const std::string& file) {
  std::ifstream f(file);
  std::vector<pid_t> out;
  for (pid_t p; f >> p;) out.push_back(p);
  return out;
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

void Script(const std::string& path, const std::string& body) {
  std::ofstream f(path);
  f << "#!/bin/sh\n" << body << "\n";
  f.close();
  fs::permissions(path, fs::perms::owner_all);
}

TEST(Shell, ServerFailingDuringTheStartLeavesNoChildRunning) {
  char tmpl[] = "/tmp/lt-shell-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, pids = dir + "/pids";
  fs::create_directories(dir + "/nginx");
  // nginx with a worker in its process group, and the upload service.
  Script(dir + "/nginx/nginx", "echo $$ >> " + pids + "\nsleep 600 &\necho $! >> " + pids + "\nwait");
  Script(dir + "/uploader", "echo $$ >> " + pids + "\nexec sleep 600");

  // Without a database the back end's thread fails at once, while the shell goes on to start
  // the children; both outlive the process's run, as they do in the program.
  auto* servers = new Server();
  static ErrCh errCh;
  core::Error err = RunShell(*servers, errCh, {dir}, /*service=*/false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed create test user: no database");

  // The shell may still be busy with a child started around the failure: wait until no
  // new one appears for a while, then every one that was started must be gone.
  std::vector<pid_t> started = ReadPids(pids);
  for (int quiet = 0, i = 0; quiet < 50 && i < 1000; i++) {
    ::usleep(10000);
    auto now = ReadPids(pids);
    quiet = now.size() == started.size() ? quiet + 1 : 0;
    started = now;
  }
  for (pid_t p : started) {
    EXPECT_TRUE(Gone(p)) << "child " << p << " outlived the failed start";
    ::kill(p, SIGKILL);  // what a failure left behind
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace local_tarvocloud::main::local_tarvocloud
