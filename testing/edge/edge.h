#pragma once
// What the black-box suites do to a running program's listeners: hostile peers of every
// class (connections held open in some state, requests and sessions that send without end),
// heartbeats that must answer within a second meanwhile, and a program that can start no
// thread. A peer dials from a network namespace of the test's own (testing/netns) when it
// is given one, so that the program sees a host outside.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/core.h"
#include "platform/net/net.h"
#include "testing/netns/netns.h"
#include "testing/subprocess/subprocess.h"

namespace tctest::edge {

// How long the idle connections are held once open: the setting TC_EDGE_HOLD_SECONDS, else 16 s
// (past a server's 10 s limit for a request head for every one of them, so that the servers'
// own closing happens meanwhile).
core::Duration HoldTime();
// Lets this process open as many descriptors as it may, under root past the usual hard limit
// too (its children inherit the limit).
void RaiseDescriptorLimit();

// Where hostile connections go: a listener as this machine reaches it ("127.0.0.1:8000"),
// dialled at from's host end when from is set; pid is the program whose resident memory is
// watched meanwhile (0: none).
struct Target {
  std::string address;
  pid_t pid = 0;
  const netns::Peer* from = nullptr;
  // Set (without from): the local address the connections leave from, another loopback
  // address ("127.0.0.2"), so that the program sees another client of this machine.
  std::string source;
};

// What a class of hostile connections met, all of them together.
struct Seen {
  int opened = 0;                // connections made
  int failed = 0;                // connections that could not be made
  int ended = 0;                 // connections the server closed or reset
  std::map<int, int> statuses;   // replies' status lines read: connections by status
  std::map<int, int> h2_frames;  // HTTP/2 frames read: count by frame type
  int64_t sent = 0;              // bytes written
  int64_t rss_before = 0, peak_rss = 0;
  int threads_before = 0, peak_threads = 0;  // the program's
  std::string reply;                         // the start of the first reply a flood read
  // The status most connections read; 0 when none read one.
  int status() const;
  int64_t Growth() const { return peak_rss - rss_before; }
  // Takes in what a later round of the same peer met: counts summed, peaks the higher, what
  // came before and the first reply kept.
  void Add(const Seen& later);
  std::string String() const;
};

// How each held connection starts.
struct Opening {
  std::string bytes;       // written at once, as much as the socket takes without waiting
  bool read_head = false;  // then one reply head is read (at most 10 s) before the hold
  int receive_buffer = 0;  // the socket's receive buffer, set before the connect (0: the system's)
  // Bytes a second sent on after the opening while the connection is held, a quarter of it
  // every 250 ms (a body trickled just above a server's floor on its rate); 0: none.
  int trickle = 0;
  // Set (without trickle): one byte sent on every this long while the connection is held, a
  // body trickled far below a server's floor on its rate that never idles long enough for a
  // limit on reads without progress.
  core::Duration trickle_every{};
};

struct PeakSampler;

// Connections held open after their opening.
class Held {
 public:
  // n connections to each target (from its own host when its from is set), opened evenly
  // over the given time, the i-th started by openings[i % size]. Connections that cannot be
  // made are counted, not fatal.
  static std::unique_ptr<Held> Open(const std::vector<Target>& targets, int n, const std::vector<Opening>& openings,
                                    core::Duration over = 5 * core::Second);
  // The same with the opening of the i-th connection to targets[t] given by opening(t, i).
  static std::unique_ptr<Held> Open(const std::vector<Target>& targets, int n,
                                    const std::function<Opening(size_t t, int i)>& opening,
                                    core::Duration over = 5 * core::Second);
  ~Held();
  size_t size() const { return fds_.size(); }
  // How they stand now: ended counts those the server has ended so far, peak_rss the most the
  // first target's program held since Open.
  Seen Now() const;

 private:
  Held() = default;
  std::vector<int> fds_;
  Seen seen_;
  std::unique_ptr<PeakSampler> sampler_;
  struct Trickled {
    int fd;
    int rate;              // bytes a second, or
    core::Duration every;  // a byte every this long
  };
  std::vector<Trickled> trickled_;
  std::atomic<int64_t> trickled_bytes_{0};
  std::jthread trickler_;
};

// The start of a request head and nothing more (no line ends it).
Opening HalfHead();
// The request (a whole head, keep-alive) over and over, pipelined, from a socket with a
// receive buffer of 2 KiB that never reads: the replies pile up on the server's side.
Opening SlowReader(const std::string& request, int pipelined);
// Heads the tunnel's public front does not serve itself but hands to the HTTP server
// (first segment "api" or "debug", HTTP/1.0, Expect, Upgrade, two Host headers), each one
// whole and kept alive, so that the connection then idles there.
std::vector<Opening> HandedOffHeads();
// A request under head (request line and headers, without the blank line) that declares a
// body of declared bytes and sends sent of them at once, the rest never; its reply head is
// read if one comes.
Opening HeldBody(const std::string& head, int64_t declared, int64_t sent);
// The same with one byte of the body sent at once and then one every 3 s while held, nothing
// read: far below a server's floor on a body's rate, and never idle long enough for a limit on
// reads without progress, so only the floor ends it.
Opening TrickledBody(const std::string& head, int64_t declared);
// The HTTP/2 client preface and nothing more: no SETTINGS.
Opening H2PrefaceOnly();
// The HTTP/2 client preface and an empty SETTINGS, then nothing: a connection idle between
// streams.
Opening H2PrefaceAndSettings();
// One request (a whole head, kept alive) whose reply head is read, then nothing: a connection
// idle between requests.
Opening KeptAlive(const std::string& request);
// HTTP/2 with prior knowledge: SETTINGS that shut every stream's window (INITIAL_WINDOW_SIZE
// 0), then 100 requests for path at once, each with the field name: value (value of at most
// 4,000 bytes, sent once into the header table and named by a byte in every later request),
// and then silence: every reply's body waits for a window that never opens.
Opening H2ZeroWindowStreams(const std::string& path, const std::string& name, const std::string& value);
// HTTP/2 with prior knowledge: calls gRPC calls at once, each a POST of path (content-type
// application/grpc, te: trailers, and the fields given, sent once into the header table and
// named by a byte each in every later call) whose one DATA frame carries message in gRPC's
// framing and ends the stream; then silence, nothing read: each call is as long as its handler.
Opening H2Calls(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields,
                std::string_view message, int calls = 100);
// The first leg of an RTSP-over-HTTP session (the GET that carries the replies) to target,
// under the head's request line and headers (without the blank line); its reply head is
// read, then it idles.
Opening IdleRTSPLeg(const std::string& head);

// A request or session that sends without end: opening, then (with read_head, once a reply
// head came) after_head, then filler again and again. Without filler it is one request: the
// opening, then its reply awaited (at most 60 s).
struct Endless {
  std::string opening;
  bool read_head = false;
  std::string after_head;
  std::string filler;
  bool h2 = false;         // the replies are HTTP/2 frames
  bool until_end = false;  // a reply does not stop the sending: only the server's end does
};
// A chunked body of 64 KiB chunks after head (request line and headers without the blank line
// and without Transfer-Encoding).
Endless EndlessChunks(const std::string& head);
// A chunk-size line that never ends: "1;" and extension bytes, sent on after a reply (a server
// that answers first still reads the body it drains).
Endless EndlessChunkSizeLine(const std::string& head);
// The last chunk, then trailer fields without end, sent on after a reply too.
Endless EndlessTrailer(const std::string& head);
// HTTP/2 with prior knowledge: one request's header block never ends, CONTINUATION frames of
// references to one 4,000-byte field, so that the decoded list grows some 4,000 times as fast
// as the bytes sent.
Endless H2HeaderFlood(const std::string& authority);
// A websocket upgrade under head (request line and headers, without the blank line), then
// the first fragment of a binary message, claiming 60 MiB, its payload sent as it goes.
Endless WebsocketGiantFragment(const std::string& head);

// n connections at once, each sending e until the server answers (a status line, or with h2
// a RST_STREAM or GOAWAY; with until_end only) or ends it, or give_up bytes went on it. The writes of one that the
// server stopped reading time out after 10 s: stopped, not ended.
Seen Flood(const Target& t, const Endless& e, int n = 1, int64_t give_up = 512 << 20);

// A query of the analytics query app nested levels deep through its sub-query.
std::string NestedQuery(int levels);

// One request within limit; status 0 when no status line came in time.
struct Answer {
  int status = 0;
  core::Duration took;
  std::string reply;
};
// With source set, the request leaves from that local address (another loopback address).
Answer Ask(const std::string& address, const std::string& target, core::Duration limit = core::Second,
           const std::string& body = "", const std::string& source = "",
           const std::string& content_type = "application/json");

// Well short of the 10 s head limit that would end a wait behind the held connections, and
// clear of the stall a loaded machine shows while thousands of them time out at once.
inline constexpr core::Duration kProbeLimit = 3 * core::Second;

struct Probe {
  std::string address, target;
  int want = 0;                                   // 0: any status
  std::string body;                               // set: a POST of this JSON body (a sign-in, say) rather than a GET
  bool not_refused = false;                       // with want 0: a 503 (refused, as past a budget) fails too
  std::string source;                             // set: asked from this local address (another loopback address)
  std::string content_type = "application/json";  // the body's
};
// Asks every probe, one after the other, until hold has passed; the failures as text (at most
// one per probe and round), empty when every answer came within limit with the wanted status.
// alive says whether the program still runs.
std::vector<std::string> ProbeFor(const std::vector<Probe>& probes, core::Duration hold,
                                  const std::function<bool()>& alive, core::Duration limit = kProbeLimit);

// One row of a program's hostile table: a class of peer at a listener, enough of it to pass
// the listener's cap or the memory budget. Exactly one of hold and flood is set.
struct Row {
  std::string name;  // for the messages: "slow readers at :8000"
  // The class's limit: how long the program may take to end what the peer holds, from the
  // peer's last connection on. The heartbeats are asked once it has passed and then the program
  // has ended every held connection, or a margin for a loaded machine has passed too.
  core::Duration limit;
  std::function<std::unique_ptr<Held>()> hold;  // connections held through the limit
  // Sent to its end first; with probes, again and again until they have had their rounds
  // while it went on (a flood the program ends at once is over before the first).
  std::function<Seen()> flood;
  // Set: the heartbeats and these probes are asked from this long after the peer began until
  // the limit has passed too (while the peer holds or floods), each within a second.
  core::Duration probe_from{};
  std::vector<Probe> probes;
  // Set: the most threads the program may hold at once meanwhile.
  int max_threads = 0;
};
struct RowOutcome {
  Seen seen;                        // what the peer met, taken once the limit had passed
  std::vector<std::string> late;    // heartbeats not answered within a second then
  std::vector<std::string> during;  // probes not answered within a second while the peer went on
  bool probed = false;              // the row has probes while the peer goes on
  int probe_rounds = 0;             // rounds of them begun before the peer had done
  int max_threads = 0;              // the row's
  std::vector<std::string> after;   // heartbeats that failed once the peer had gone
  // Of the program: before the peer, and the most of once it had opened everything and once
  // the limit had passed.
  int descriptors_before = -1, descriptors_held = -1;
  bool alive = true;  // the program still ran at the end
  core::Duration took;
  std::string String() const;
  // What the program failed of a row that held `listeners` listeners past their cap (`held`
  // connections, else a flood; cap descriptors each), empty when nothing: a heartbeat late once
  // the limit had passed, a probed row whose peer was done before any round of its probes,
  // growth past budget, a heartbeat failed after the peer had gone, the program ended, more
  // descriptors held than the caps and their idle margin.
  std::vector<std::string> Failed(int listeners, bool held, int64_t budget, int cap = 4096) const;
};
// Plays the row against the program of heartbeats (alive says whether it runs): the peer,
// the limit, then the heartbeats with a limit of a second each while the peer still holds
// what it holds, then the peer gone and the heartbeats again.
RowOutcome Play(const Row& row, const std::vector<Probe>& heartbeats, pid_t pid, const std::function<bool()>& alive);
// The most a program may grow while a peer is at one listener.
inline constexpr int64_t kGrowthBudget = int64_t{200} << 20;

// Reads a child's standard output and error as they come and drops them, until the thread is
// stopped (its destructor does): a program that logs each of thousands of hostile requests
// would otherwise stop in a full pipe, every thread that logs behind it.
std::jthread Drain(subprocess::Child& c);

// The program's resident memory in bytes (0 when unknown).
int64_t ResidentBytes(pid_t pid);
// Descriptors the process holds (-1 when unknown).
int Descriptors(pid_t pid);
// Threads the process holds (0 when unknown).
int Threads(pid_t pid);
// Its threads once they are at most `most`, or after 15 s: threads that served a connection's
// set-up end a while after it (a served connection waits a second on its thread, and an idle
// pool thread a few more).
int SettledThreads(pid_t pid, int most);

// The soft limit on the process's descriptors (-1 when unknown).
int DescriptorLimit(pid_t pid);

// The forms an HTTP/1.1 connection idles in: silent after the connect, half a request head,
// and kept alive after request was answered.
std::vector<Opening> IdleHTTP1(const std::string& request);

// Threads of the process by name (/proc/<pid>/task/*/comm), as "name:count" separated by spaces.
std::string ThreadNames(pid_t pid);

// One listener of a program held by idle connections of the given forms, n of each listener's
// connections spread over them evenly, from source when set (another loopback address: for a
// listener that keeps a share per address even for loopback).
struct IdleAt {
  std::string address;
  std::vector<Opening> forms;
  int n = 0;  // 0: IdleHold's n
  std::string source;
};
struct IdleOutcome {
  Seen seen;                             // all of them together
  int threads_before = 0;                // the program's, at rest before any connection
  int threads_answering = 0;             // the most while the kept-alive ones had their requests answered
  int threads_settled = 0;               // once the handler pool's idle threads had ended after those
  int threads_peak = 0;                  // the most from the other connections' start to the probes' end
  std::string names_before, names_held;  // ThreadNames before any connection and once all were open
  std::vector<std::string> late;         // probes not answered within a second while they were held
  int ended_held = 0;                    // connections the program had ended by the time all were open
  core::Duration settled_after;          // from the answers to the threads' settling
  int descriptors_held = -1;             // the program's, once all were open
  int descriptor_limit = -1;             // the program's soft limit
  std::string String() const;
};
// Holds idle connections on every listener at once: first those that idle after an answer (the
// forms that read a reply head), whose requests take the handler pool's threads for a moment,
// then, once those threads have gone idle and ended (at most settle), the others, every
// listener's side by side over the given time (those of a listener's own n over its last
// second: a short limit of theirs, as a hello's, then still holds them all). Then asks every
// probe (each within a second) for probe_for while they are all held.
IdleOutcome IdleHold(const std::vector<IdleAt>& at, int n, pid_t pid, const std::vector<Probe>& probes,
                     const std::function<bool()>& alive, core::Duration probe_for = 3 * core::Second,
                     core::Duration over = 3 * core::Second, core::Duration settle = 12 * core::Second);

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
// start no thread; Release lifts the limit again. It first waits out the linger of the
// process's handler threads: one idle would serve what is to find no thread.
core::Error Squeeze(pid_t pid, uid_t uid, gid_t gid);
core::Error Release(pid_t pid, uid_t uid, gid_t gid);

}  // namespace tctest::edge
