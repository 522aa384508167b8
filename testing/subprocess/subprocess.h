#pragma once
// A child process for tests that need a second program: its stdin, stdout and stderr
// are pipes, read line by line with a time limit.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/net/net.h"

namespace tctest::subprocess {

class Child {
 public:
  // Starts argv[0] (a path) with the rest as arguments and the environment inherited.
  static core::Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv);
  ~Child();

  // The next line of stdout (without the newline), or nullopt at EOF or after the limit.
  std::optional<std::string> ReadLine(core::Duration limit);
  // Everything written to stderr so far, after the child has ended.
  std::string Stderr();
  // Closes the child's stdin.
  void CloseStdin();
  void Kill(int sig);
  // Waits for the end: the exit status, or 128 + signal; nullopt after the limit.
  std::optional<int> Wait(core::Duration limit);

  pid_t pid() const { return pid_; }

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  std::optional<int> status_;
};

// The path of a program built into the tree, from TC_BINARY_DIR (set by CTest) or
// relative to the running test binary's build folder.
std::string BuiltProgram(const std::string& rel_path);

// A loopback port free now, for a program under test to listen on. It is picked below the
// system's ephemeral range, so no outgoing connection takes it before the program binds it.
// A pick is reserved for the life of the test process, so no other test process that picks
// here is handed it; with hold, a listener also stays on it until the caller drops it.
int FreePort(std::vector<std::unique_ptr<net::Listener>>* hold = nullptr);

}  // namespace tctest::subprocess
