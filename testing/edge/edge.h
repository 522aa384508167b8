#pragma once
// What the black-box suites do to a running program's listeners: many idle connections that
// sent half a request head, heartbeats that must answer within a second meanwhile, request
// bodies without end, and a program that can start no thread.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/net/net.h"

namespace tctest::edge {

// How long the idle connections are held once open: the setting TC_EDGE_HOLD_SECONDS, else 16 s
// (past a server's 10 s limit for a request head for every one of them, so that the servers'
// own closing happens meanwhile).
core::Duration HoldTime();
// Lets this process open as many descriptors as it may (its children inherit the limit).
void RaiseDescriptorLimit();

// Connections that sent the start of a request head and nothing more.
class HalfSent {
 public:
  // n connections to each address, opened evenly over the given time; fails when one cannot
  // be made.
  static core::Result<std::unique_ptr<HalfSent>> Open(const std::vector<std::string>& addresses, int n,
                                                      core::Duration over = 5 * core::Second);
  size_t size() const { return conns_.size(); }

 private:
  std::vector<std::unique_ptr<net::Conn>> conns_;
};

// One request within limit; status 0 when no status line came in time.
struct Answer {
  int status = 0;
  core::Duration took;
  std::string reply;
};
Answer Ask(const std::string& address, const std::string& target, core::Duration limit = core::Second);

// Well short of the 10 s head limit that would end a wait behind the held connections, and
// clear of the stall a loaded machine shows while thousands of them time out at once.
inline constexpr core::Duration kProbeLimit = 3 * core::Second;

struct Probe {
  std::string address, target;
  int want = 0;  // 0: any status
};
// Asks every probe, one after the other, until hold has passed; the failures as text (at most
// one per probe and round), empty when every answer came within kProbeLimit with the wanted
// status.
// alive says whether the program still runs.
std::vector<std::string> ProbeFor(const std::vector<Probe>& probes, core::Duration hold,
                                  const std::function<bool()>& alive);

// The program's resident memory in bytes (0 when unknown).
int64_t ResidentBytes(pid_t pid);

// A chunked body sent without end after head (request line and headers, without the blank
// line and without Transfer-Encoding), until the server answers or closes, or give_up bytes
// went. peak_rss is the most memory the process pid held meanwhile.
struct Flood {
  int status = 0;       // the reply's, 0 when none came
  bool closed = false;  // the server closed or reset the connection
  int64_t sent = 0;
  int64_t rss_before = 0, peak_rss = 0;
};
Flood EndlessChunked(const std::string& address, const std::string& head, pid_t pid, int64_t give_up = 512 << 20);

// Who runs a program whose threads are to be limited: the kernel does not count root's
// threads, so under root the program runs as a user of its own, by the prefix (setpriv) put
// before its command line; otherwise as this process's user, with no prefix.
struct Runner {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<std::string> prefix;
};
Runner Unprivileged();
// Gives the files under path to the runner's user.
core::Error GiveTo(const Runner& r, const std::string& path);
// Tasks (threads of every process) whose real user is uid.
int TasksOf(uid_t uid);
// Holds process pid (run by the runner's user) to the tasks its user has now, so that it can
// start no thread; Release lifts the limit again.
core::Error Squeeze(pid_t pid, uid_t uid, gid_t gid);
core::Error Release(pid_t pid, uid_t uid, gid_t gid);

}  // namespace tctest::edge
