#include "testing/subprocess/subprocess.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

namespace {

using tctest::subprocess::FreePort;

// Two test processes picking ports at the same moment must never be handed the same one,
// even when neither keeps a listener on its picks (the program under test binds later).
TEST(FreePort, TwoProcessesNeverShareAPick) {
  constexpr int kPicks = 400;
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    for (int i = 0; i < kPicks; i++) {
      int port = FreePort();
      if (write(to_parent[1], &port, sizeof port) != sizeof port) _exit(2);
    }
    close(to_parent[1]);
    char c;
    (void)!read(to_child[0], &c, 1);  // stay alive while the parent picks
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  std::set<int> child;
  for (int port; read(to_parent[0], &port, sizeof port) == sizeof port;) child.insert(port);
  close(to_parent[0]);
  ASSERT_EQ(child.size(), static_cast<size_t>(kPicks));
  int shared = 0;
  for (int i = 0; i < kPicks; i++) {
    int port = FreePort();
    ASSERT_GT(port, 0);
    shared += child.count(port) ? 1 : 0;
  }
  close(to_child[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(shared, 0) << "ports handed to both processes";
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
