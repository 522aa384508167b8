#include "local-tarvocloud/lib/mux/mux.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "local-tarvocloud/lib/mux/relay.h"
#include "platform/http/budget.h"
#include "testing/tlscert/tlscert.h"

namespace mux = local_tarvocloud::lib::mux;

namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Frame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::string_view body = {}) {
  char h[mux::kHeaderSize];
  mux::Header{0, type, flags, id, length}.Encode(h);
  return std::string(h, sizeof h) + std::string(body);
}

std::string Random(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The memory tests read the process's resident size. malloc's moving mmap threshold,
// raised by any large buffer an earlier test freed, would put a test's buffers into pages
// already resident, so it stays where it starts.
const bool kFixedMmapThreshold = [] { return mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1; }();

// Resident bytes of this process, after handing freed heap back to the system.
int64_t Resident() {
  malloc_trim(0);
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// What the process's body budget holds once servers of the tests before (run again with
// --gtest_repeat) have given back what their connections still held as they ended.
int64_t SettledProcessBudget() {
  for (int i = 0; i < 500 && http::BodyBudget::Process().Held() != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return http::BodyBudget::Process().Held();
}

// Bytes the allocator has handed out (heap and mapped), touched or not.
int64_t Allocated() {
  auto m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

// A raw peer speaking bytes over loopback TCP, with the session under test on the other end.
struct Scripted {
  std::unique_ptr<net::Conn> peer;
  std::shared_ptr<mux::Session> s;
  // A test whose peer thread answers grants while the test's own thread sends a last frame
  // writes from two threads: each frame goes whole, one writer at a time.
  std::unique_ptr<std::mutex> send_mu = std::make_unique<std::mutex>();

  static Scripted Make(bool client, mux::Config cfg) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    auto c = mux::DialTCP((*l)->Addr());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    Scripted sc;
    auto p = (*l)->Accept();
    EXPECT_TRUE(p.ok());
    sc.peer = std::move(*p);
    EXPECT_FALSE(sc.peer->SetReadTimeout(10 * core::Second));
    auto r = client ? mux::Client(std::move(*c), &cfg) : mux::Server(std::move(*c), &cfg);
    EXPECT_TRUE(r.ok());
    sc.s = *r;
    return sc;
  }

  void Send(std::string_view b) {
    std::lock_guard<std::mutex> lock(*send_mu);
    ASSERT_FALSE(peer->Write(b));
  }
  std::string ReadN(size_t n) {
    std::string b(n, '\0');
    size_t got = 0;
    while (got < n) {
      auto r = peer->Read(b.data() + got, n - got);
      if (!r.ok() || *r == 0) {
        ADD_FAILURE() << "peer read: " << (r.ok() ? "EOF" : r.error().Message());
        return b.substr(0, got);
      }
      got += *r;
    }
    return b;
  }
  std::string NextHeader() { return Hex(ReadN(mux::kHeaderSize)); }
  mux::Header Next() {
    auto b = ReadN(mux::kHeaderSize);
    return mux::Header::Decode(b.data());
  }
};

mux::Config Quiet() {
  mux::Config c;
  c.EnableKeepAlive = false;
  return c;
}

mux::Config BigWindow() {
  auto c = Quiet();
  c.MaxStreamWindowSize = 16000000;
  return c;
}

std::string ReadExactly(mux::Stream& st, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = st.Read(out.data() + got, n - got);
    if (!r.ok() || *r == 0) {
      ADD_FAILURE() << "stream read: " << (r.ok() ? "EOF" : r.error().Message());
      return out.substr(0, got);
    }
    got += *r;
  }
  return out;
}

TEST(Mux, StreamIdsByRole) {
  auto [a, b] = mux::Pipe();
  auto cfg = Quiet();
  auto client = *mux::Client(std::move(a), &cfg);
  auto server = *mux::Server(std::move(b), &cfg);
  std::vector<std::unique_ptr<mux::Stream>> keep;
  for (uint32_t want : {1u, 3u, 5u}) {
    auto st = client->OpenStream();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ((*st)->StreamID(), want);
    auto acc = server->AcceptStream();
    ASSERT_TRUE(acc.ok());
    EXPECT_EQ((*acc)->StreamID(), want);
    keep.push_back(std::move(*st));
    keep.push_back(std::move(*acc));
  }
  for (uint32_t want : {2u, 4u}) {
    auto st = server->OpenStream();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ((*st)->StreamID(), want);
    auto acc = client->AcceptStream();
    ASSERT_TRUE(acc.ok());
    EXPECT_EQ((*acc)->StreamID(), want);
    keep.push_back(std::move(*st));
    keep.push_back(std::move(*acc));
  }
}

TEST(Mux, OpeningAndAcceptingFrames) {
  struct Case {
    const char* name;
    mux::Config cfg;
    const char* open;
    const char* accept;
  } cases[] = {
      {"window 16000000", BigWindow(), "00 01 00 01 00 00 00 01 00 F0 24 00", "00 01 00 02 00 00 00 01 00 F0 24 00"},
      {"default window", Quiet(), "00 01 00 01 00 00 00 01 00 00 00 00", "00 01 00 02 00 00 00 01 00 00 00 00"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = Scripted::Make(true, c.cfg);
    auto st = sc.s->OpenStream();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(sc.NextHeader(), c.open);
    // The server end acknowledges a stream the peer opens with the same grant.
    auto sv = Scripted::Make(false, c.cfg);
    sv.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 1, 0));
    auto acc = sv.s->AcceptStream();
    ASSERT_TRUE(acc.ok());
    EXPECT_EQ(sv.NextHeader(), c.accept);
  }
}

TEST(Mux, PingsBothWays) {
  auto sc = Scripted::Make(true, Quiet());
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 42));
  EXPECT_EQ(sc.NextHeader(), "00 02 00 02 00 00 00 00 00 00 00 2A");
  std::thread t([&] {
    auto h = sc.Next();
    EXPECT_EQ(h.type, mux::kTypePing);
    EXPECT_EQ(h.flags, mux::kFlagSYN);
    sc.Send(Frame(mux::kTypePing, mux::kFlagACK, 0, h.length));
  });
  auto rtt = sc.s->Ping();
  t.join();
  EXPECT_TRUE(rtt.ok()) << rtt.error().Message();
}

TEST(Mux, GoAwayFrameThenPeerStreamsAreReset) {
  auto sc = Scripted::Make(true, Quiet());
  ASSERT_FALSE(sc.s->GoAway());
  EXPECT_EQ(sc.NextHeader(), "00 03 00 00 00 00 00 00 00 00 00 00");
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 2, 0));
  EXPECT_EQ(sc.NextHeader(), "00 01 00 08 00 00 00 02 00 00 00 00");
  EXPECT_FALSE(sc.s->IsClosed());
}

TEST(Mux, AnEndThatNeverAcceptsResetsPeerStreamsAtOnce) {
  auto cfg = Quiet();
  cfg.AcceptIncoming = false;
  auto sc = Scripted::Make(true, cfg);
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 2, 0) + Frame(mux::kTypeData, 0, 2, 3, "abc"));
  EXPECT_EQ(sc.NextHeader(), "00 01 00 08 00 00 00 02 00 00 00 00");
  EXPECT_EQ(sc.s->NumStreams(), 0);
  // Framing survives the dropped payload.
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 7));
  EXPECT_EQ(sc.NextHeader(), "00 02 00 02 00 00 00 00 00 00 00 07");
}

TEST(Mux, BacklogOverflowResetsOnlyTheExtraStream) {
  auto sc = Scripted::Make(true, Quiet());
  std::string opens;
  for (uint32_t i = 0; i < 257; i++) opens += Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 2 + 2 * i, 0);
  sc.Send(opens);
  EXPECT_EQ(sc.NextHeader(), "00 01 00 08 00 00 02 02 00 00 00 00");  // id 514
  std::vector<std::unique_ptr<mux::Stream>> keep;
  for (uint32_t i = 0; i < 256; i++) {
    auto st = sc.s->AcceptStream();
    ASSERT_TRUE(st.ok());
    ASSERT_EQ((*st)->StreamID(), 2 + 2 * i);
    keep.push_back(std::move(*st));
  }
  EXPECT_FALSE(sc.s->IsClosed());
}

TEST(Mux, DataForAMissingStreamIsSkipped) {
  auto sc = Scripted::Make(true, Quiet());
  sc.Send(Frame(mux::kTypeData, 0, 99, 10, "0123456789") + Frame(mux::kTypePing, mux::kFlagSYN, 0, 5));
  EXPECT_EQ(sc.NextHeader(), "00 02 00 02 00 00 00 00 00 00 00 05");
}

TEST(Mux, GrantOnlyAfterHalfTheWindowIsRead) {
  auto sc = Scripted::Make(false, BigWindow());
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 1, 0));
  auto st = sc.s->AcceptStream();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(sc.NextHeader(), "00 01 00 02 00 00 00 01 00 F0 24 00");
  // The whole window of 16,000,000 bytes, in frames of 1,000,000.
  std::string piece(1000000, 'x');
  for (int i = 0; i < 16; i++) sc.Send(Frame(mux::kTypeData, 0, 1, 1000000, piece));
  ASSERT_EQ(ReadExactly(**st, 7999999).size(), 7999999u);
  // Nothing was granted yet: the next frame the peer sees is this ping.
  std::thread t([&] { (void)sc.s->Ping(); });
  auto h = sc.Next();
  EXPECT_EQ(h.type, mux::kTypePing);
  sc.Send(Frame(mux::kTypePing, mux::kFlagACK, 0, h.length));
  t.join();
  ASSERT_EQ(ReadExactly(**st, 1).size(), 1u);
  EXPECT_EQ(sc.NextHeader(), "00 01 00 00 00 00 00 01 00 7A 12 00");  // 8,000,000
  // One more byte over the window would end the session.
  (void)sc.peer->Write(Frame(mux::kTypeData, 0, 1, 8000001, std::string(8000001, 'y')));
  EXPECT_TRUE(sc.s->WaitClosed(10 * core::Second));
  EXPECT_EQ(sc.s->CloseReason(), mux::ErrRecvWindowExceeded);
}

// A peer that sends everything it is granted on many streams nobody reads.
struct Flooder {
  Scripted& sc;
  std::map<uint32_t, uint64_t> granted;  // per stream, the first window included
  // Reads the opening frames of n streams and fills the window each was given.
  void FillOpened(int n) {
    for (int i = 0; i < n; i++) {
      auto h = sc.Next();
      ASSERT_EQ(h.type, mux::kTypeWindowUpdate);
      ASSERT_TRUE(h.flags & mux::kFlagSYN);
      granted[h.stream_id] = mux::kInitialStreamWindow + uint64_t{h.length};
    }
    for (auto& [id, win] : granted) Send(id, win, mux::kFlagACK);
    // Everything is in once the ping behind it is answered.
    sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 91));
    for (;;) {
      auto h = sc.Next();
      if (h.type == mux::kTypePing) break;
    }
  }
  // n bytes on stream id, the first frame with flags.
  void Send(uint32_t id, uint64_t n, uint16_t flags = 0) {
    static const std::string piece(256 * 1024, 'f');
    for (uint64_t sent = 0; sent < n;) {
      auto k = static_cast<uint32_t>(std::min<uint64_t>(n - sent, piece.size()));
      sc.Send(Frame(mux::kTypeData, sent == 0 ? flags : uint16_t{0}, id, k, std::string_view(piece).substr(0, k)));
      sent += k;
    }
  }
  uint64_t Total() const {
    uint64_t t = 0;
    for (auto& [id, w] : granted) t += w;
    return t;
  }
};

// Large replies asked on many streams while nobody reads them: what the session grants and
// holds stays within its budget beyond each stream's first window, the process's budget for
// bodies sees the bytes held, and a stream that is read still gets its window and goes on.
TEST(Mux, ASessionsWindowsStayWithinItsBudget) {
  constexpr int kStreams = 16;
  constexpr int64_t kBudget = 4 << 20;
  auto cfg = Quiet();
  cfg.MaxStreamWindowSize = 4000000;
  cfg.SessionWindowBudget = kBudget;
  const int64_t process_before = SettledProcessBudget();
  auto sc = Scripted::Make(true, cfg);
  std::vector<std::unique_ptr<mux::Stream>> streams;
  for (int i = 0; i < kStreams; i++) {
    auto st = sc.s->OpenStream();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    streams.push_back(std::move(*st));
  }
  Flooder f{sc};
  ASSERT_NO_FATAL_FAILURE(f.FillOpened(kStreams));
  const uint64_t bound = uint64_t{kBudget} + kStreams * uint64_t{mux::kInitialStreamWindow};
  EXPECT_LE(f.Total(), bound) << "granted on " << kStreams << " streams";
  size_t held = 0;
  for (auto& st : streams) held += st->BufferBytes();
  RecordProperty("held", std::to_string(held));
  EXPECT_GE(held, f.Total());
  EXPECT_LT(held, bound * 3 / 2) << "held by the session";
  EXPECT_GE(http::BodyBudget::Process().Held() - process_before, static_cast<int64_t>(f.Total()))
      << "the process's budget sees the bytes held";
  // One stream is read to 8 MB while the others stay full.
  std::atomic<bool> reading{true};
  std::thread peer([&] {
    for (;;) {
      auto h = sc.Next();
      if (!reading || h.type != mux::kTypeWindowUpdate) return;
      f.Send(h.stream_id, h.length);
    }
  });
  const uint32_t first_id = streams[0]->StreamID();
  uint64_t got = 0;
  std::vector<char> buf(64 * 1024);
  while (got < 8000000) {
    auto r = streams[0]->Read(buf.data(), buf.size());
    ASSERT_TRUE(r.ok() && *r > 0) << (r.ok() ? "EOF" : r.error().Message());
    got += *r;
  }
  reading = false;
  // A last frame for the peer's reader to see: the ping's reply.
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 92));
  peer.join();
  EXPECT_GE(got, 8000000u) << "stream " << first_id;
  streams.clear();
  sc.s->Close();
  EXPECT_EQ(http::BodyBudget::Process().Held(), process_before) << "every byte given back";
}

// The byte at offset off of stream id's reply: a lost, repeated or misplaced piece shows.
char ReplyByte(uint32_t id, uint64_t off) {
  return static_cast<char>(((off << 20) ^ id) * 0x9E3779B97F4A7C15ull >> 56);
}

// Large bodies sent on many streams that nobody reads: what the session has granted and not
// yet had read, the first window the wire gives every stream included, stays within its
// budget while the peer sends all it may; read afterwards one stream after another, those
// left with their first window first, every body arrives whole, and the bound holds
// throughout.
TEST(Mux, ManyUnreadStreamsStayWithinTheSessionsBudget) {
  constexpr int kStreams = 32;
  const auto cfg = BigWindow();  // the tunnel's window, the default budget
  const int64_t budget = cfg.SessionWindowBudget;
  const uint64_t bound = uint64_t(budget) + mux::kInitialStreamWindow;  // one frame of slack
  const int64_t process_before = SettledProcessBudget();
  auto sc = Scripted::Make(false, cfg);
  // The peer opens them all before any is accepted: each may be sent its first window at once.
  std::string syns;
  for (int i = 0; i < kStreams; i++) syns += Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 1 + 2 * i, 0);
  sc.Send(syns);
  std::vector<std::unique_ptr<mux::Stream>> streams;
  for (int i = 0; i < kStreams; i++) {
    auto st = sc.s->AcceptStream();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    streams.push_back(std::move(*st));
  }
  auto index = [](uint32_t id) { return static_cast<size_t>((id - 1) / 2); };
  // Peer side, per stream: granted (the first window included), sent, the reply's size.
  std::vector<uint64_t> granted(kStreams), sent(kStreams), size(kStreams);
  std::vector<std::atomic<uint64_t>> read(kStreams);
  std::vector<bool> done(kStreams), fin(kStreams);
  auto send = [&](uint32_t id, uint64_t n, uint16_t flags) {
    size_t i = index(id);
    std::string body;
    while (n > 0) {
      auto k = static_cast<uint32_t>(std::min<uint64_t>(n, 256 * 1024));
      body.resize(k);
      for (uint32_t j = 0; j < k; j++) body[j] = ReplyByte(id, sent[i] + j);
      sc.Send(Frame(mux::kTypeData, flags, id, k, body));
      flags = 0;
      sent[i] += k;
      n -= k;
    }
  };
  for (int i = 0; i < kStreams; i++) {
    auto h = sc.Next();
    ASSERT_EQ(h.type, mux::kTypeWindowUpdate);
    ASSERT_EQ(h.flags, mux::kFlagACK);
    granted[index(h.stream_id)] = mux::kInitialStreamWindow + uint64_t{h.length};
  }
  for (int i = 0; i < kStreams; i++) {
    auto id = streams[i]->StreamID();
    size[index(id)] = granted[index(id)] + (1 << 20) + 4097 * i;  // more than the window lets through
    send(id, granted[index(id)], 0);
  }
  // Everything is in once the ping behind it is answered.
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 91));
  for (;;) {
    auto h = sc.Next();
    if (h.type == mux::kTypePing) break;
    ASSERT_NE(h.type, mux::kTypeWindowUpdate) << "a grant while nothing was read";
  }
  uint64_t held = 0;
  size_t memory = 0;
  for (int i = 0; i < kStreams; i++) held += sent[i];
  for (auto& st : streams) memory += st->BufferBytes();
  RecordProperty("held", std::to_string(held));
  EXPECT_LE(held, bound) << "received and unread on " << kStreams << " streams, budget " << budget;
  EXPECT_GE(memory, held) << "every byte sent is held";
  EXPECT_GE(http::BodyBudget::Process().Held() - process_before, static_cast<int64_t>(held))
      << "the process's budget sees the bytes held";

  // The peer answers every grant with what it allows and the reply's end with FIN, and checks
  // that granted and not yet read stays within the bound.
  uint64_t most = 0;
  std::thread peer([&] {
    int closed = 0;
    while (closed < kStreams) {
      auto b = sc.ReadN(mux::kHeaderSize);
      if (b.size() < mux::kHeaderSize) return;
      auto h = mux::Header::Decode(b.data());
      if (h.type != mux::kTypeWindowUpdate) {
        if (h.type == mux::kTypeData) sc.ReadN(h.length);
        continue;
      }
      size_t i = index(h.stream_id);
      if (h.flags & mux::kFlagFIN) {
        done[i] = true;
        closed++;
        continue;
      }
      granted[i] += h.length;
      uint64_t out = 0;
      for (int k = 0; k < kStreams; k++)
        if (!done[k]) out += granted[k] - read[k].load();
      most = std::max(most, out);
      send(h.stream_id, std::min(granted[i], size[i]) - sent[i], 0);
      if (sent[i] == size[i] && !fin[i]) {
        fin[i] = true;
        sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagFIN, h.stream_id, 0));
      }
    }
  });
  std::vector<char> buf(64 * 1024);
  bool failed = false;
  for (int i = kStreams; i-- > 0 && !failed;) {
    const uint32_t id = streams[i]->StreamID();
    const size_t k = index(id);
    uint64_t got = 0;
    size_t wrong = 0;
    streams[i]->SetReadDeadline(core::Now().Add(30 * core::Second));  // a wedged stream fails, not hangs
    for (;;) {
      auto r = streams[i]->Read(buf.data(), buf.size());
      if (!r.ok()) {
        ADD_FAILURE() << "stream " << id << " after " << got << ": " << r.error().Message();
        failed = true;
        ADD_FAILURE() << "session: " << (sc.s->CloseReason() ? sc.s->CloseReason().Message() : "running");
        sc.s->Close();  // ends the peer's loop too
        break;
      }
      if (*r == 0) break;
      for (size_t j = 0; j < *r; j++) wrong += buf[j] != ReplyByte(id, got + j);
      got += *r;
      read[k] = got;
    }
    const std::string reason = sc.s->CloseReason() ? sc.s->CloseReason().Message() : "running";
    EXPECT_EQ(got, size[k]) << "stream " << id << "; session: " << reason;
    EXPECT_EQ(wrong, 0u) << "stream " << id;
    streams[i].reset();
  }
  peer.join();
  RecordProperty("most", std::to_string(most));
  EXPECT_LE(most, bound) << "granted and not yet read while the streams were read";
  sc.s->Close();
  EXPECT_EQ(http::BodyBudget::Process().Held(), process_before) << "every byte given back";
}

// With the process's budget for bodies spent, streams are granted their first window only,
// and a stream that is read still goes to its end.
TEST(Mux, ASpentProcessBudgetLeavesStreamsTheirFirstWindow) {
  auto& process = http::BodyBudget::Process();
  const int64_t limit = process.Limit();
  // Bodies elsewhere in the process hold all of it.
  const int64_t others = process.Held() + 1;
  process.SetLimit(others);
  process.TakeAnyway(1);
  struct Restore {
    http::BodyBudget& b;
    int64_t limit;
    ~Restore() {
      b.Give(1);
      b.SetLimit(limit);
    }
  } restore{process, limit};
  auto sc = Scripted::Make(true, BigWindow());
  auto st = sc.s->OpenStream();
  ASSERT_TRUE(st.ok());
  auto h = sc.Next();
  EXPECT_EQ(h.flags, mux::kFlagSYN);
  EXPECT_EQ(h.length, 0u) << "nothing beyond the first window";
  Flooder f{sc};
  std::thread peer([&] {
    f.Send((*st)->StreamID(), mux::kInitialStreamWindow, mux::kFlagACK);
    for (;;) {
      auto g = sc.Next();
      if (g.type != mux::kTypeWindowUpdate) return;
      EXPECT_LE(g.length, mux::kInitialStreamWindow);
      f.Send(g.stream_id, g.length);
    }
  });
  uint64_t got = 0;
  std::vector<char> buf(64 * 1024);
  while (got < 4000000) {
    auto r = (*st)->Read(buf.data(), buf.size());
    ASSERT_TRUE(r.ok() && *r > 0) << (r.ok() ? "EOF" : r.error().Message());
    got += *r;
    EXPECT_LE((*st)->BufferBytes(), 2 * size_t{mux::kInitialStreamWindow});
  }
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 93));
  peer.join();
  EXPECT_GE(got, 4000000u);
}

TEST(Mux, ViolationsEndTheSessionWithTheirReason) {
  struct Case {
    const char* name;
    std::string bytes;
    core::Error reason;
  } cases[] = {
      {"version 1", "\x01" + Frame(0, 0, 0, 0).substr(1), mux::ErrInvalidVersion},
      {"type 4", Frame(4, 0, 0, 0), mux::ErrInvalidMsgType},
      {"duplicate SYN",
       Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 2, 0) + Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 2, 0),
       mux::ErrDuplicateStream},
      {"over window",
       Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 2, 0) +
           Frame(mux::kTypeData, 0, 2, 262145, std::string(262145, 'z')),
       mux::ErrRecvWindowExceeded},
      {"late FIN",
       Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 2, 0) + Frame(mux::kTypeWindowUpdate, mux::kFlagFIN, 2, 0) +
           Frame(mux::kTypeWindowUpdate, mux::kFlagFIN, 2, 0),
       mux::ErrUnexpectedFlag},
      {"go-away 1", Frame(mux::kTypeGoAway, 0, 0, 1), mux::ErrGoAwayProtocol},
      {"go-away 2", Frame(mux::kTypeGoAway, 0, 0, 2), mux::ErrGoAwayInternal},
      {"go-away 7", Frame(mux::kTypeGoAway, 0, 0, 7), mux::ErrGoAwayUnexpected},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = Scripted::Make(true, Quiet());
    sc.Send(c.bytes);
    ASSERT_TRUE(sc.s->WaitClosed(10 * core::Second));
    EXPECT_EQ(sc.s->CloseReason(), c.reason) << sc.s->CloseReason().Message();
    auto acc = sc.s->AcceptStream();
    EXPECT_FALSE(acc.ok());
  }
}

// A peer may open a stream under the id this end gives next. The id is then both ends'
// and frames for it cannot be told apart, so the open fails and the session ends as for a
// duplicate opening, every stream with it: a second stream under the id was left out of
// those the shut-down ends, and its reader waited for good.
TEST(Mux, AnOpenOfAnIdThePeerTookEndsTheSession) {
  struct Case {
    const char* name;
    std::function<core::Result<std::unique_ptr<mux::Stream>>(mux::Session&)> open;
  } cases[] = {
      {"blocking", [](mux::Session& s) { return s.OpenStream(); }},
      {"without waiting", [](mux::Session& s) { return s.TryOpenStream(); }},
      {"async",
       [](mux::Session& s) {
         std::promise<core::Result<std::unique_ptr<mux::Stream>>> p;
         auto f = p.get_future();
         s.AsyncOpenStream([&p](core::Result<std::unique_ptr<mux::Stream>> r) { p.set_value(std::move(r)); });
         return f.get();
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = Scripted::Make(true, Quiet());
    sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 1, 0));
    // Accepted: the peer's opening has been taken in before this end opens.
    auto theirs = sc.s->AcceptStream();
    ASSERT_TRUE(theirs.ok()) << theirs.error().Message();
    auto mine = c.open(*sc.s);
    EXPECT_TRUE(!mine.ok() || !*mine) << "opened stream " << (*mine)->StreamID();
    if (!mine.ok()) {
      EXPECT_EQ(mine.error(), mux::ErrDuplicateStream) << mine.error().Message();
    }
    // The peer goes; the session has ended by then or ends now.
    sc.peer.reset();
    ASSERT_TRUE(sc.s->WaitClosed(10 * core::Second));
    EXPECT_EQ(sc.s->CloseReason(), mux::ErrDuplicateStream) << sc.s->CloseReason().Message();
    // Neither stream waits past the session: a read returns at once.
    EXPECT_TRUE((*theirs)->PeerEnded());
    if (mine.ok() && *mine) {
      EXPECT_TRUE((*mine)->PeerEnded()) << "a reader would wait for good";
    }
  }
}

// A peer never grants more than its window (16,000,000 here): grants past that would let
// it make this end hold what its writers send, so they end the session as a protocol
// error.
TEST(Mux, GrantsPastTheLargestWindowEndTheSession) {
  const uint32_t to_max = mux::kMaxSendWindow - mux::kInitialStreamWindow;
  struct Case {
    const char* name;
    std::vector<uint32_t> grants;  // after the opening one's, which grants nothing
    bool ends;
  } cases[] = {
      {"one huge grant", {0xF0000000u}, true},
      {"up to the largest window", {to_max}, false},
      {"one byte past it", {to_max, 1}, true},
      {"past it in small steps", {to_max - 3, 2, 2}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = Scripted::Make(true, Quiet());
    auto st = sc.s->OpenStream();
    ASSERT_TRUE(st.ok());
    sc.Next();
    std::string frames = Frame(mux::kTypeWindowUpdate, mux::kFlagACK, 1, 0);
    for (auto g : c.grants) frames += Frame(mux::kTypeWindowUpdate, 0, 1, g);
    sc.Send(frames + Frame(mux::kTypePing, mux::kFlagSYN, 0, 9));
    if (!c.ends) {
      EXPECT_EQ(sc.Next().type, mux::kTypePing);
      EXPECT_FALSE(sc.s->IsClosed());
      // The whole window is there to use.
      std::string big(mux::kMaxSendWindow, 'w');
      std::thread reader([&] {
        size_t got = 0;
        while (got < big.size()) {
          auto d = sc.Next();
          ASSERT_EQ(d.type, mux::kTypeData);
          got += sc.ReadN(d.length).size();
        }
      });
      EXPECT_FALSE((*st)->Write(big));
      reader.join();
      continue;
    }
    ASSERT_TRUE(sc.s->WaitClosed(10 * core::Second));
    EXPECT_EQ(sc.s->CloseReason(), mux::ErrSendWindowExceeded);
    EXPECT_TRUE((*st)->Write("x"));
  }
}

// Async writes copy what the connection cannot take at once, but only so much: to a peer
// that grants the whole window and reads nothing, a stream's copies stop near its bound
// and a session's near its own, the writers parked until the peer reads.
TEST(Mux, AsyncWritesToAPeerThatDoesNotReadParkNearTheirBounds) {
  struct Case {
    const char* name;
    int streams;
    int64_t bound;  // what the copies may come to, with room for one frame and bookkeeping
  } cases[] = {
      {"one stream", 1, (1 << 20) + (512 << 10)},
      {"sixteen streams", 16, (8 << 20) + (2 << 20)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = Scripted::Make(true, Quiet());
    std::vector<std::unique_ptr<mux::Stream>> streams;
    std::string grants;
    for (int i = 0; i < c.streams; i++) {
      auto st = sc.s->OpenStream();
      ASSERT_TRUE(st.ok());
      sc.Next();
      grants += Frame(mux::kTypeWindowUpdate, mux::kFlagACK, (*st)->StreamID(),
                      mux::kMaxSendWindow - mux::kInitialStreamWindow);
      streams.push_back(std::move(*st));
    }
    sc.Send(grants + Frame(mux::kTypePing, mux::kFlagSYN, 0, 1));
    EXPECT_EQ(sc.Next().type, mux::kTypePing);
    // Each write is larger than the socket buffers take.
    const std::string body(12 << 20, 'a');
    int64_t before = Allocated();
    std::vector<std::promise<std::pair<core::Error, size_t>>> done(c.streams);
    std::vector<std::future<std::pair<core::Error, size_t>>> outcomes;
    for (auto& d : done) outcomes.push_back(d.get_future());
    for (int i = 0; i < c.streams; i++)
      streams[i]->AsyncWrite(body, [&done, i](core::Error e, size_t n) { done[i].set_value({e, n}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t held = Allocated() - before;
    EXPECT_LT(held, c.bound) << "copies held " << held;
    int finished = 0;
    for (auto& o : outcomes) finished += o.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_EQ(finished, 0) << "a write completed with its bytes unsent";
    // The peer reads: every write completes whole.
    size_t want = body.size() * c.streams, got = 0;
    while (got < want) {
      auto h = sc.Next();
      ASSERT_EQ(h.type, mux::kTypeData);
      got += sc.ReadN(h.length).size();
    }
    for (auto& o : outcomes) {
      ASSERT_EQ(o.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(o.get(), std::make_pair(core::Error(), body.size()));
    }
  }
}

TEST(Mux, UnansweredKeepAliveEndsTheSession) {
  mux::Config cfg;
  cfg.KeepAliveInterval = 20 * core::Millisecond;
  cfg.ConnectionWriteTimeout = 100 * core::Millisecond;
  auto sc = Scripted::Make(true, cfg);
  auto h = sc.Next();
  EXPECT_EQ(h.type, mux::kTypePing);
  ASSERT_TRUE(sc.s->WaitClosed(10 * core::Second));
  EXPECT_EQ(sc.s->CloseReason(), mux::ErrKeepAliveTimeout);
  auto acc = sc.s->AcceptStream();
  ASSERT_FALSE(acc.ok());
  EXPECT_EQ(acc.error(), mux::ErrKeepAliveTimeout);
}

TEST(Mux, AnsweredKeepAliveKeepsTheSession) {
  mux::Config cfg;
  cfg.KeepAliveInterval = 10 * core::Millisecond;
  cfg.ConnectionWriteTimeout = 2 * core::Second;
  auto sc = Scripted::Make(true, cfg);
  for (int i = 0; i < 3; i++) {
    auto h = sc.Next();
    ASSERT_EQ(h.type, mux::kTypePing);
    EXPECT_EQ(h.length, static_cast<uint32_t>(i));
    sc.Send(Frame(mux::kTypePing, mux::kFlagACK, 0, h.length));
  }
  EXPECT_FALSE(sc.s->IsClosed());
}

TEST(Mux, PeerGoAwayStopsOpeningButNotTraffic) {
  auto sc = Scripted::Make(true, Quiet());
  auto st = sc.s->OpenStream();
  ASSERT_TRUE(st.ok());
  sc.Next();
  sc.Send(Frame(mux::kTypeGoAway, 0, 0, 0) + Frame(mux::kTypeData, mux::kFlagACK, 1, 2, "hi"));
  EXPECT_EQ(ReadExactly(**st, 2), "hi");
  auto again = sc.s->OpenStream();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), mux::ErrRemoteGoAway);
}

// An open of either kind, its outcome as the stream's id or the error, and the stream.
struct PendingOpen {
  std::shared_ptr<std::unique_ptr<mux::Stream>> kept = std::make_shared<std::unique_ptr<mux::Stream>>();
  std::future<core::Result<uint32_t>> outcome;
  std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();

  static PendingOpen Start(mux::Session& s, bool async) {
    PendingOpen o;
    auto kept = o.kept;
    if (async) {
      auto p = std::make_shared<std::promise<core::Result<uint32_t>>>();
      o.outcome = p->get_future();
      s.AsyncOpenStream([p, kept](core::Result<std::unique_ptr<mux::Stream>> r) {
        if (!r.ok()) return p->set_value(r.error());
        *kept = std::move(*r);
        p->set_value((*kept)->StreamID());
      });
    } else {
      o.outcome = std::async(std::launch::async, [&s, kept]() -> core::Result<uint32_t> {
        auto r = s.OpenStream();
        if (!r.ok()) return r.error();
        *kept = std::move(*r);
        return (*kept)->StreamID();
      });
    }
    return o;
  }
  bool Waiting() { return outcome.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout; }
};

// A peer that acknowledges nothing holds every open slot of this end. Further opens wait
// (an async one without a thread) until an acknowledgement or a reset frees a slot, the
// session ends, or their wait passes its limit.
TEST(Mux, OpensWaitForAFreedSlotOrGiveUp) {
  constexpr auto kLimit = 600 * core::Millisecond;
  struct Case {
    const char* name;
    bool async;
    std::string frees;  // what the peer sends once the open waits; "" nothing, "close" the session ends
    core::Error want;   // nil: the stream with the next id
  };
  const std::vector<Case> cases = {
      {"async, acknowledged", true, Frame(mux::kTypeWindowUpdate, mux::kFlagACK, 1, 0), nullptr},
      {"blocking, acknowledged", false, Frame(mux::kTypeWindowUpdate, mux::kFlagACK, 1, 0), nullptr},
      {"async, reset", true, Frame(mux::kTypeWindowUpdate, mux::kFlagRST, 3, 0), nullptr},
      {"blocking, reset", false, Frame(mux::kTypeWindowUpdate, mux::kFlagRST, 3, 0), nullptr},
      {"async, never", true, "", mux::ErrOpenTimeout},
      {"blocking, never", false, "", mux::ErrOpenTimeout},
      {"async, session ends", true, "close", mux::ErrSessionShutdown},
      {"blocking, session ends", false, "close", mux::ErrSessionShutdown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Quiet();
    cfg.AcceptBacklog = 2;
    cfg.StreamOpenTimeout = kLimit;
    auto sc = Scripted::Make(true, cfg);
    std::vector<std::unique_ptr<mux::Stream>> held;
    for (uint32_t id : {1u, 3u}) {
      auto st = sc.s->TryOpenStream();
      ASSERT_TRUE(st.ok() && *st);
      held.push_back(std::move(*st));
      auto h = sc.Next();
      EXPECT_EQ(h.stream_id, id);
      EXPECT_EQ(h.flags, mux::kFlagSYN);
    }
    auto none = sc.s->TryOpenStream();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none) << "no slot is free";
    auto o = PendingOpen::Start(*sc.s, c.async);
    ASSERT_TRUE(o.Waiting());
    if (c.frees == "close")
      sc.s->Close();
    else if (!c.frees.empty())
      sc.Send(c.frees);
    ASSERT_EQ(o.outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = o.outcome.get();
    if (!c.want) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, 5u);
      auto h = sc.Next();
      EXPECT_EQ(h.stream_id, 5u);
      EXPECT_EQ(h.flags, mux::kFlagSYN);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
    if (c.want == mux::ErrOpenTimeout) {
      EXPECT_GE(std::chrono::steady_clock::now() - o.begun, std::chrono::nanoseconds(kLimit.Nanoseconds()));
    }
  }
}

// Freed slots go to the opens in the order they came; once as many wait as the backlog
// holds, another fails at once instead of joining them.
TEST(Mux, WaitingOpensAreServedInTurnAndBounded) {
  auto cfg = Quiet();
  cfg.AcceptBacklog = 3;
  auto sc = Scripted::Make(true, cfg);
  std::vector<std::unique_ptr<mux::Stream>> held;
  for (int i = 0; i < 3; i++) {
    auto st = sc.s->TryOpenStream();
    ASSERT_TRUE(st.ok() && *st);
    held.push_back(std::move(*st));
    sc.Next();
  }
  std::vector<PendingOpen> waiting;
  for (int i = 0; i < 3; i++) waiting.push_back(PendingOpen::Start(*sc.s, true));
  auto extra = PendingOpen::Start(*sc.s, true);
  ASSERT_EQ(extra.outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = extra.outcome.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), mux::ErrOpenQueueFull);
  auto blocked = sc.s->OpenStream();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), mux::ErrOpenQueueFull);
  for (auto& w : waiting) ASSERT_TRUE(w.Waiting());
  // Acknowledged one by one, in reverse: each frees one slot for the next in line.
  const uint32_t acks[] = {5, 3, 1};
  for (size_t i = 0; i < waiting.size(); i++) {
    sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagACK, acks[i], 0));
    ASSERT_EQ(waiting[i].outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto got = waiting[i].outcome.get();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    uint32_t want = 7 + 2 * static_cast<uint32_t>(i);
    EXPECT_EQ(*got, want);
    EXPECT_EQ(sc.Next().stream_id, want);
    for (size_t j = i + 1; j < waiting.size(); j++) EXPECT_TRUE(waiting[j].Waiting());
  }
}

// A stream the scripted peer opened and the session accepted, with the ACK consumed.
std::unique_ptr<mux::Stream> Accepted(Scripted& sc) {
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 2, 0));
  auto st = sc.s->AcceptStream();
  EXPECT_TRUE(st.ok());
  sc.Next();
  return std::move(*st);
}

// Frames of every size around the read buffer's and the pieces' edges, for two streams,
// back to back at the socket: one read may end inside a payload, at its end or in the
// frames behind it, and each reader still gets its own bytes in order, then the end.
TEST(Mux, BackToBackFramesReachTheirReadersIntact) {
  auto sc = Scripted::Make(true, BigWindow());
  auto a = Accepted(sc);
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 4, 0));
  auto acc = sc.s->AcceptStream();
  ASSERT_TRUE(acc.ok());
  sc.Next();
  auto b = std::move(*acc);
  const uint32_t sizes[] = {1,     4083,  4084,   4085,   4095,   4096,   4097,   8191,
                            16385, 65536, 131072, 131084, 200000, 262144, 262157, 12};
  std::string want_a, want_b, wire;
  uint64_t seed = 10;
  for (uint32_t n : sizes) {
    for (uint32_t id : {2u, 4u}) {
      std::string body = Random(n, seed++);
      (id == 2 ? want_a : want_b) += body;
      wire += Frame(mux::kTypeData, 0, id, n, body);
    }
  }
  wire += Frame(mux::kTypeWindowUpdate, mux::kFlagFIN, 2, 0) + Frame(mux::kTypeWindowUpdate, mux::kFlagFIN, 4, 0);
  auto drain = [](mux::Stream& st, size_t buf_size) {
    std::string got;
    std::vector<char> buf(buf_size);
    st.SetReadDeadline(core::Now().Add(10 * core::Second));  // a lost frame fails, not hangs
    for (;;) {
      auto r = st.Read(buf.data(), buf.size());
      if (!r.ok()) {
        ADD_FAILURE() << r.error().Message();
        break;
      }
      if (*r == 0) break;
      got.append(buf.data(), *r);
    }
    return got;
  };
  auto got_a = std::async(std::launch::async, [&] { return drain(*a, 100000); });
  auto got_b = std::async(std::launch::async, [&] { return drain(*b, 7000); });
  sc.Send(wire);
  auto ra = got_a.get(), rb = got_b.get();
  EXPECT_EQ(ra.size(), want_a.size());
  EXPECT_TRUE(ra == want_a) << "stream 2's bytes changed or out of order";
  EXPECT_EQ(rb.size(), want_b.size());
  EXPECT_TRUE(rb == want_b) << "stream 4's bytes changed or out of order";
  EXPECT_FALSE(sc.s->IsClosed()) << sc.s->CloseReason().Message();
}

TEST(Mux, ResetDiscardsBufferedBytes) {
  auto sc = Scripted::Make(true, Quiet());
  auto st = Accepted(sc);
  sc.Send(Frame(mux::kTypeData, 0, 2, 3, "abc") + Frame(mux::kTypeWindowUpdate, mux::kFlagRST, 2, 0));
  // Wait until the reset has been taken, through a ping round trip behind it.
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 1));
  sc.Next();
  auto r = st->Read(std::string(8, 0).data(), 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), mux::ErrConnectionReset);
  EXPECT_EQ(st->Write("x"), mux::ErrConnectionReset);
  EXPECT_EQ(sc.s->NumStreams(), 0);
}

TEST(Mux, PeerFinDrainsThenEndsWhileWritesGoOn) {
  auto sc = Scripted::Make(true, Quiet());
  auto st = Accepted(sc);
  sc.Send(Frame(mux::kTypeData, mux::kFlagFIN, 2, 5, "hello"));
  EXPECT_EQ(ReadExactly(*st, 5), "hello");
  char b[4];
  auto r = st->Read(b, sizeof b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  ASSERT_FALSE(st->Write("back"));
  EXPECT_EQ(sc.NextHeader(), "00 00 00 00 00 00 00 02 00 00 00 04");
  EXPECT_EQ(sc.ReadN(4), "back");
  // Our close completes it: one FIN, and the stream is forgotten.
  ASSERT_FALSE(st->Close());
  EXPECT_EQ(sc.NextHeader(), "00 01 00 04 00 00 00 02 00 00 00 00");
  EXPECT_EQ(sc.s->NumStreams(), 0);
}

TEST(Mux, LocalCloseReadsWhatArrivedThenEnds) {
  auto sc = Scripted::Make(true, Quiet());
  auto st = Accepted(sc);
  sc.Send(Frame(mux::kTypeData, 0, 2, 3, "abc") + Frame(mux::kTypePing, mux::kFlagSYN, 0, 1));
  sc.Next();
  ASSERT_FALSE(st->Close());
  EXPECT_EQ(sc.NextHeader(), "00 01 00 04 00 00 00 02 00 00 00 00");
  ASSERT_FALSE(st->Close());  // nothing more is sent
  EXPECT_EQ(ReadExactly(*st, 3), "abc");
  char b[4];
  auto r = st->Read(b, sizeof b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(st->Write("x"), mux::ErrStreamClosed);
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 2));
  EXPECT_EQ(sc.NextHeader(), "00 02 00 02 00 00 00 00 00 00 00 02");
}

TEST(Mux, Deadlines) {
  auto sc = Scripted::Make(true, Quiet());
  auto st = Accepted(sc);
  char b[8];
  // A deadline in the past fails a read with nothing buffered at once.
  st->SetReadDeadline(core::Now().Add(-core::Second));
  auto r = st->Read(b, sizeof b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), mux::ErrTimeout);
  EXPECT_TRUE(core::errors::Is(r.error(), net::ErrTimeout));
  // Buffered bytes are still handed out after the deadline.
  sc.Send(Frame(mux::kTypeData, 0, 2, 2, "ok") + Frame(mux::kTypePing, mux::kFlagSYN, 0, 1));
  sc.Next();
  r = st->Read(b, sizeof b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(b, *r), "ok");
  // Setting a deadline wakes a waiting reader.
  st->SetReadDeadline({});
  std::atomic<bool> woke{false};
  core::Error got;
  std::thread t([&] {
    auto rr = st->Read(b, sizeof b);
    got = rr.error();
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woke);
  st->SetReadDeadline(core::Now().Add(-core::Second));
  t.join();
  EXPECT_EQ(got, mux::ErrTimeout);
  // Write: window available goes out despite a past deadline; an empty window times out.
  st->SetWriteDeadline(core::Now().Add(-core::Second));
  ASSERT_FALSE(st->Write(std::string(262144, 'w')));
  sc.Next();
  sc.ReadN(262144);
  core::Error we;
  EXPECT_EQ(st->WriteCounted("more", &we), 0u);
  EXPECT_EQ(we, mux::ErrTimeout);
}

TEST(Mux, ZeroWindowWriterWakesOnGrant) {
  auto sc = Scripted::Make(true, Quiet());
  auto st = Accepted(sc);
  std::string data(262144 + 10, 'q');
  std::thread t([&] { EXPECT_FALSE(st->Write(data)); });
  auto h = sc.Next();
  EXPECT_EQ(h.length, 262144u);
  sc.ReadN(h.length);
  sc.Send(Frame(mux::kTypeWindowUpdate, 0, 2, 100));
  h = sc.Next();
  EXPECT_EQ(h.length, 10u);
  sc.ReadN(10);
  t.join();
}

TEST(Mux, VerifyConfig) {
  struct Case {
    const char* name;
    void (*edit)(mux::Config&);
    const char* want;  // null: accepted
  } cases[] = {
      {"defaults", [](mux::Config&) {}, nullptr},
      {"window 262144", [](mux::Config& c) { c.MaxStreamWindowSize = 262144; }, nullptr},
      {"window 262143", [](mux::Config& c) { c.MaxStreamWindowSize = 262143; },
       "MaxStreamWindowSize must be larger than 262144"},
      {"backlog 0", [](mux::Config& c) { c.AcceptBacklog = 0; }, "backlog must be positive"},
      {"keep-alive 0 while off",
       [](mux::Config& c) {
         c.EnableKeepAlive = false;
         c.KeepAliveInterval = {};
       },
       "keep-alive interval must be positive"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = mux::DefaultConfig();
    c.edit(cfg);
    auto e = mux::VerifyConfig(cfg);
    if (!c.want) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      EXPECT_EQ(e.Message(), c.want);
    }
  }
  auto [a, b] = mux::Pipe();
  mux::Config bad = Quiet();
  bad.AcceptBacklog = 0;
  EXPECT_FALSE(mux::Client(std::move(a), &bad).ok());
}

TEST(Mux, CloseTwiceAndAfterThePeerLeft) {
  auto sc = Scripted::Make(true, Quiet());
  ASSERT_FALSE(sc.peer->Close());
  ASSERT_TRUE(sc.s->WaitClosed(10 * core::Second));
  sc.s->Close();
  sc.s->Close();
  EXPECT_TRUE(sc.s->IsClosed());
  auto st = sc.s->OpenStream();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), mux::ErrSessionShutdown);
}

uint64_t Fnv(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(Mux, FiftyStreamsOfFourMiBBothWays) {
  auto [a, b] = mux::Pipe();
  auto cfg = BigWindow();
  auto client = *mux::Client(std::move(a), &cfg);
  auto server = *mux::Server(std::move(b), &cfg);
  constexpr int kStreams = 50;
  constexpr size_t kSize = 4 << 20;
  // The server echoes every stream back.
  std::vector<std::thread> echo;
  std::thread acceptor([&] {
    for (int i = 0; i < kStreams; i++) {
      auto st = server->AcceptStream();
      ASSERT_TRUE(st.ok());
      echo.emplace_back([st = std::shared_ptr<mux::Stream>(std::move(*st))] {
        std::string buf(64 * 1024, '\0');
        for (;;) {
          auto r = st->Read(buf.data(), buf.size());
          ASSERT_TRUE(r.ok()) << r.error().Message();
          if (*r == 0) break;
          ASSERT_FALSE(st->Write(std::string_view(buf.data(), *r)));
        }
        EXPECT_FALSE(st->Close());
      });
    }
  });
  std::vector<std::thread> senders;
  std::atomic<int> good{0};
  for (int i = 0; i < kStreams; i++) {
    senders.emplace_back([&, i] {
      std::mt19937_64 rng(i);
      std::string data(kSize, '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      auto st = client->OpenStream();
      ASSERT_TRUE(st.ok());
      // Our own close would end our reading too, so it comes after the echo is in.
      std::thread w([&] { ASSERT_FALSE((*st)->Write(data)); });
      std::string back;
      std::string buf(64 * 1024, '\0');
      while (back.size() < kSize) {
        auto r = (*st)->Read(buf.data(), buf.size());
        ASSERT_TRUE(r.ok()) << r.error().Message();
        if (*r == 0) break;
        back.append(buf.data(), *r);
      }
      w.join();
      EXPECT_FALSE((*st)->Close());
      EXPECT_EQ(back.size(), kSize);
      if (back.size() == kSize && Fnv(back) == Fnv(data)) good++;
    });
  }
  for (auto& t : senders) t.join();
  acceptor.join();
  for (auto& t : echo) t.join();
  EXPECT_EQ(good.load(), kStreams);
  EXPECT_FALSE(client->IsClosed());
}

TEST(Mux, StuckConnectionTimesOutAndLaterFramesStayIntact) {
  auto cfg = Quiet();
  cfg.ConnectionWriteTimeout = 300 * core::Millisecond;
  auto sc = Scripted::Make(true, cfg);
  auto st = sc.s->OpenStream();
  ASSERT_TRUE(st.ok());
  sc.Next();
  // The largest grant lets one write outgrow every socket buffer while the peer reads nothing.
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagACK, 1, mux::kMaxSendWindow - mux::kInitialStreamWindow));
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 1));
  EXPECT_EQ(sc.Next().type, mux::kTypePing);
  // Leaves window for the small writes that follow.
  constexpr size_t kBig = mux::kMaxSendWindow - 64;
  std::string big(kBig, 'b');
  for (size_t i = 0; i < kBig; i += 4096) big[i] = static_cast<char>(i >> 12);
  core::Error e;
  // The big frame is queued; the next write waits for it and gives up at the limit.
  EXPECT_EQ((*st)->WriteCounted(big, &e), kBig);
  EXPECT_FALSE(e);
  EXPECT_EQ((*st)->WriteCounted("lost", &e), 0u);
  EXPECT_EQ(e, mux::ErrConnectionWriteTimeout);
  EXPECT_FALSE(sc.s->IsClosed());
  // Opening meets the same limit, and the failed stream is not kept.
  auto other = sc.s->OpenStream();
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), mux::ErrConnectionWriteTimeout);
  EXPECT_EQ(sc.s->NumStreams(), 1);
  // The peer now drains: the timed-out frame arrives whole, then the later frames.
  auto h = sc.Next();
  EXPECT_EQ(h.type, mux::kTypeData);
  ASSERT_EQ(h.length, kBig);
  EXPECT_TRUE(sc.ReadN(kBig) == big);
  h = sc.Next();
  EXPECT_EQ(h.type, mux::kTypeWindowUpdate);
  EXPECT_EQ(h.flags, mux::kFlagSYN);
  EXPECT_EQ(h.stream_id, 3u);
  ASSERT_FALSE((*st)->Write("after"));
  EXPECT_EQ(sc.NextHeader(), "00 00 00 00 00 00 00 01 00 00 00 05");
  EXPECT_EQ(sc.ReadN(5), "after");
}

// A stream closed from an event loop (a relay's or agent's exchange ending there) must not
// wait for its FIN to be sent: the loop it would wait on may be its own.
TEST(Mux, ClosingOnAnIoThreadNeverWaitsForTheConnection) {
  auto cfg = Quiet();
  cfg.ConnectionWriteTimeout = 5 * core::Second;
  auto sc = Scripted::Make(true, cfg);
  auto st = sc.s->OpenStream();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(sc.Next().stream_id, 1u);
  auto second = sc.s->OpenStream();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(sc.Next().stream_id, 3u);
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagACK, 1, mux::kMaxSendWindow - mux::kInitialStreamWindow));
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 1));
  EXPECT_EQ(sc.Next().type, mux::kTypePing);
  // The peer reads nothing while a frame larger than every socket buffer is on its way:
  // once the call returns, what the socket did not take is queued.
  constexpr size_t kBig = mux::kMaxSendWindow;
  std::string big(kBig, 'c');
  std::promise<core::Error> written;
  (*st)->AsyncWriteInPlace(big, [&](core::Error e, size_t) { written.set_value(e); });
  auto strand = mux::NewStrand();
  std::promise<void> closed;
  strand->Post([&] {
    (void)(*second)->Close();
    closed.set_value();
  });
  EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(mux::BlockingCallsOnIoThreads(), 0u);
  // The FIN still goes, after what was queued before it.
  auto h = sc.Next();
  EXPECT_EQ(h.type, mux::kTypeData);
  ASSERT_EQ(h.length, kBig);
  EXPECT_TRUE(sc.ReadN(kBig) == big);
  h = sc.Next();
  EXPECT_EQ(h.stream_id, 3u);
  EXPECT_TRUE(h.flags & mux::kFlagFIN);
  EXPECT_FALSE(written.get_future().get());
}

// A 16 MiB window filled by large frames that arrive a thousand bytes at a time, with a
// reader that takes nothing: the stream holds about what it was sent, not a buffer per read.
TEST(Mux, AStreamHoldsAboutItsWindow) {
  constexpr uint32_t kWindow = 16 << 20;
  auto cfg = Quiet();
  cfg.MaxStreamWindowSize = kWindow;
  auto sc = Scripted::Make(false, cfg);
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 1, 0));
  auto st = sc.s->AcceptStream();
  ASSERT_TRUE(st.ok());
  (void)sc.Next();  // the grant of the whole window
  int64_t before = Resident(), allocated_before = Allocated();
  constexpr uint32_t kFrame = 256 * 1024;
  std::string body(kFrame, 'z');
  for (uint32_t sent = 0; sent < kWindow; sent += kFrame) {
    std::string f = Frame(mux::kTypeData, 0, 1, kFrame, body);
    for (size_t off = 0; off < f.size(); off += 1000) sc.Send(std::string_view(f).substr(off, 1000));
  }
  // Everything is in once the ping behind it is answered: up to the whole window may still
  // sit in the socket's buffers when the last write returns, whatever a sleep would allow.
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 78));
  auto h = sc.Next();
  ASSERT_EQ(h.type, mux::kTypePing);
  ASSERT_EQ(h.length, 78u);
  EXPECT_GE((*st)->BufferBytes(), size_t{kWindow});
  std::string first = ReadExactly(**st, 1);
  int64_t held = Resident() - before, allocated = Allocated() - allocated_before;
  RecordProperty("resident_growth", std::to_string(held));
  RecordProperty("allocated_growth", std::to_string(allocated));
  EXPECT_LT(held, 2 * static_cast<int64_t>(kWindow)) << "resident growth " << held;
  EXPECT_LT(allocated, 2 * static_cast<int64_t>(kWindow)) << "allocated " << allocated;
  EXPECT_GT(held, static_cast<int64_t>(kWindow) / 2) << "the bytes are held somewhere";
  // Read to the end: an idle stream keeps no buffer.
  std::vector<char> buf(64 * 1024);
  for (size_t left = kWindow - 1; left > 0;) {
    auto r = (*st)->Read(buf.data(), std::min(left, buf.size()));
    ASSERT_TRUE(r.ok() && *r > 0);
    left -= *r;
  }
  int64_t after = Allocated() - allocated_before;
  EXPECT_LT(after, 1 << 20) << "allocated after reading everything " << after;
}

// The system's window filled by a peer that sends large frames a thousand bytes at a
// time and then tiny frames, while the reader takes a few bytes now and then: what the
// stream holds stays near what it was sent, by its own count and by the process's.
TEST(Mux, ASlowSmallReaderHoldsAboutTheWindow) {
  constexpr uint32_t kWindow = 16000000;
  auto cfg = Quiet();
  cfg.MaxStreamWindowSize = kWindow;
  auto sc = Scripted::Make(false, cfg);
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 1, 0));
  auto st = sc.s->AcceptStream();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(sc.Next().length, kWindow - mux::kInitialStreamWindow);
  int64_t before = Resident();
  size_t sent = 0, taken = 0, since_read = 0;
  char small[7];
  auto read_a_little = [&] {
    if (since_read < (1 << 20)) return;
    since_read = 0;
    auto r = (*st)->Read(small, sizeof small);
    ASSERT_TRUE(r.ok() && *r > 0);
    taken += *r;
  };
  constexpr uint32_t kBig = 256 * 1024;
  const std::string big_body(kBig, 'b');
  while (sent + kBig <= kWindow / 2) {
    std::string f = Frame(mux::kTypeData, 0, 1, kBig, big_body);
    for (size_t off = 0; off < f.size(); off += 1000) sc.Send(std::string_view(f).substr(off, 1000));
    sent += kBig;
    since_read += kBig;
    read_a_little();
  }
  constexpr uint32_t kTiny = 16;
  const std::string tiny = Frame(mux::kTypeData, 0, 1, kTiny, std::string(kTiny, 't'));
  std::string batch;
  while (sent + kTiny <= kWindow) {
    batch += tiny;
    sent += kTiny;
    since_read += kTiny;
    if (batch.size() >= 64 * 1024 || sent + kTiny > kWindow) {
      sc.Send(batch);
      batch.clear();
      read_a_little();
    }
  }
  // The ping is answered after every frame before it has been taken in.
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 77));
  auto h = sc.Next();
  ASSERT_EQ(h.type, mux::kTypePing);
  ASSERT_EQ(h.length, 77u);
  const size_t buffered = sent - taken;
  const size_t held = (*st)->BufferBytes();
  const int64_t grown = Resident() - before;
  RecordProperty("buffered", std::to_string(buffered));
  RecordProperty("held", std::to_string(held));
  RecordProperty("resident_growth", std::to_string(grown));
  EXPECT_GE(held, buffered);
  EXPECT_LT(held, 2 * size_t{kWindow}) << "held " << held << " for " << buffered << " buffered";
  EXPECT_LT(grown, 2 * int64_t{kWindow}) << "resident growth " << grown;
  // Drained, the stream holds nothing.
  std::vector<char> buf(64 * 1024);
  for (size_t left = buffered; left > 0;) {
    auto r = (*st)->Read(buf.data(), std::min(left, buf.size()));
    ASSERT_TRUE(r.ok() && *r > 0);
    left -= *r;
  }
  EXPECT_EQ((*st)->BufferBytes(), 0u);
}

// A stream that has sent and received a long body and then waits for more (as a pooled
// stream does) keeps no buffer of it on either end.
TEST(Mux, AnIdleStreamKeepsNoBuffers) {
  auto [a, b] = mux::Pipe();
  auto cfg = BigWindow();
  auto client = *mux::Client(std::move(a), &cfg);
  auto server = *mux::Server(std::move(b), &cfg);
  auto st = client->OpenStream();
  ASSERT_TRUE(st.ok());
  auto acc = server->AcceptStream();
  ASSERT_TRUE(acc.ok());
  int64_t before = Allocated();
  {
    std::string body(8 << 20, 'q');
    std::thread w([&] { EXPECT_FALSE((*st)->Write(body)); });
    EXPECT_EQ(ReadExactly(**acc, body.size()), body);
    w.join();
  }
  // The last frame's outcome is in once the peer has answered on the same connection.
  ASSERT_FALSE((*acc)->Write("ok"));
  EXPECT_EQ(ReadExactly(**st, 2), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int64_t held = Allocated() - before;
  EXPECT_LT(held, 128 << 10) << "allocated by two idle streams " << held;
}

// A reader that waits while a large payload is still arriving gets its bytes in order
// however they reach it, a deadline while the rest is on its way ends only that read, a
// reset behind the bytes still wins, and a shut-down releases a reader mid-payload.
TEST(Mux, ReadersWaitingInsideALargePayload) {
  auto sc = Scripted::Make(true, Quiet());
  auto st = Accepted(sc);
  constexpr uint32_t kLen = 200000;
  std::string body(kLen, '\0');
  for (uint32_t i = 0; i < kLen; i++) body[i] = static_cast<char>(i * 7 + i / 251);
  std::string got;
  std::thread reader([&] {
    std::vector<char> b(96 * 1024);
    while (got.size() < kLen) {
      auto r = st->Read(b.data(), b.size());
      if (!r.ok() || *r == 0) return ADD_FAILURE() << (r.ok() ? "EOF" : r.error().Message());
      got.append(b.data(), *r);
    }
  });
  sc.Send(Frame(mux::kTypeData, 0, 2, kLen, body.substr(0, 100)));
  for (size_t off = 100; off < kLen; off += 30000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sc.Send(body.substr(off, 30000));
  }
  reader.join();
  EXPECT_TRUE(got == body) << "bytes out of order or changed";
  EXPECT_EQ(st->BufferBytes(), 0u);

  // A deadline that passes mid-payload: that read ends, the bytes come with the next one.
  sc.Send(Frame(mux::kTypeData, 0, 2, 9000, "0123"));
  st->SetReadDeadline(core::Now().Add(100 * core::Millisecond));
  char b[16384];
  std::string second;
  for (;;) {
    auto r = st->Read(b, sizeof b);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), mux::ErrTimeout);
      break;
    }
    second.append(b, *r);
  }
  st->SetReadDeadline({});
  sc.Send(std::string(8996, 'r'));
  while (second.size() < 9000) {
    auto r = st->Read(b, sizeof b);
    ASSERT_TRUE(r.ok() && *r > 0);
    second.append(b, *r);
  }
  EXPECT_EQ(second, "0123" + std::string(8996, 'r'));

  // The rest of a payload and a reset behind it reach a waiting reader: what it gets is
  // the payload's bytes, then the reset. The head goes before the thread that sends the
  // rest starts: two writers on the peer's socket would interleave their bytes.
  sc.Send(Frame(mux::kTypeData, 0, 2, 8000));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sc.Send(std::string(8000, 'x') + Frame(mux::kTypeWindowUpdate, mux::kFlagRST, 2, 0));
  });
  std::string fourth;
  core::Error end;
  for (;;) {
    auto r = st->Read(b, sizeof b);
    if (!r.ok()) {
      end = r.error();
      break;
    }
    ASSERT_GT(*r, 0u);
    fourth.append(b, *r);
  }
  late.join();
  EXPECT_EQ(end, mux::ErrConnectionReset);
  EXPECT_LE(fourth.size(), 8000u);
  EXPECT_EQ(fourth, std::string(fourth.size(), 'x'));

  // A second stream waits inside a payload that never ends; closing the session frees it.
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagSYN, 4, 0));
  auto st2 = sc.s->AcceptStream();
  ASSERT_TRUE(st2.ok());
  sc.Next();
  sc.Send(Frame(mux::kTypeData, 0, 4, 50000, std::string(10, 'y')));
  std::atomic<bool> done{false};
  std::string third;
  std::thread stuck([&] {
    char bb[65536];
    for (;;) {
      auto rr = (*st2)->Read(bb, sizeof bb);
      if (!rr.ok() || *rr == 0) break;
      third.append(bb, *rr);
    }
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done);
  sc.s->Close();
  stuck.join();
  EXPECT_EQ(third, std::string(10, 'y'));
}

// An async reader: each read starts the next from its completion, on the session's
// strand, until the end of the stream.
struct AsyncDrain {
  mux::Stream& st;
  std::vector<char> buf = std::vector<char>(64 * 1024);
  std::string got;
  std::promise<core::Error> end;
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> ran_inline{false};
  void Next() {
    st.AsyncRead(buf.data(), buf.size(), [this](core::Error e, size_t n) {
      if (std::this_thread::get_id() == caller) ran_inline = true;
      if (e || n == 0) return end.set_value(e);
      got.append(buf.data(), n);
      Next();
    });
  }
};

// Completion of one async read, waited for with a limit.
struct OneRead {
  std::promise<std::pair<core::Error, size_t>> p;
  mux::Stream::ReadDone Done() {
    return [this](core::Error e, size_t n) { p.set_value({e, n}); };
  }
};

TEST(Mux, AsyncReadsGrantWindowAndEndWithTheStream) {
  auto [a, b] = mux::Pipe();
  auto cfg = Quiet();  // the default window: the transfer needs the reader's grants
  auto client = *mux::Client(std::move(a), &cfg);
  auto server = *mux::Server(std::move(b), &cfg);
  auto out = client->OpenStream();
  ASSERT_TRUE(out.ok());
  auto in = server->AcceptStream();
  ASSERT_TRUE(in.ok());
  std::mt19937_64 rng(5);
  std::string data(4 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  AsyncDrain drain{**in};
  auto end = drain.end.get_future();
  drain.Next();
  std::thread w([&] {
    EXPECT_FALSE((*out)->Write(data));
    EXPECT_FALSE((*out)->Close());
  });
  ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "stalled at " << drain.got.size();
  w.join();
  EXPECT_FALSE(end.get());
  EXPECT_EQ(drain.got.size(), data.size());
  EXPECT_TRUE(drain.got == data);
  EXPECT_FALSE(drain.ran_inline);

  // One read at a time; the waiting one still gets the next bytes.
  auto out2 = client->OpenStream();
  ASSERT_TRUE(out2.ok());
  auto in2 = server->AcceptStream();
  ASSERT_TRUE(in2.ok());
  char b1[16], b2[16];
  OneRead first, second;
  auto f1 = first.p.get_future(), f2 = second.p.get_future();
  (*in2)->AsyncRead(b1, sizeof b1, first.Done());
  (*in2)->AsyncRead(b2, sizeof b2, second.Done());
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f2.get().first, mux::ErrReadPending);
  EXPECT_EQ(f1.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_FALSE((*out2)->Write("hi"));
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [e1, n1] = f1.get();
  EXPECT_FALSE(e1);
  EXPECT_EQ(std::string(b1, n1), "hi");

  // Dropping the stream finishes its waiting read; so does the session's shut-down.
  OneRead dropped, shut;
  auto fd = dropped.p.get_future(), fs = shut.p.get_future();
  (*in2)->AsyncRead(b1, sizeof b1, dropped.Done());
  in2->reset();
  ASSERT_EQ(fd.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fd.get(), std::make_pair(core::Error(), size_t{0}));
  auto out3 = client->OpenStream();
  ASSERT_TRUE(out3.ok());
  auto in3 = server->AcceptStream();
  ASSERT_TRUE(in3.ok());
  (*in3)->AsyncRead(b1, sizeof b1, shut.Done());
  server->Close();
  ASSERT_EQ(fs.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fs.get().second, 0u);
}

// A reader on a strand of its own has its reads end on that strand, posted there and never
// inside the call, whether the bytes were there already or came later: it does its work in
// the completion without posting it on, so a completion on any other strand would run beside
// the reader's own jobs. The window grants of such reads still go out, or a transfer past
// the window stalls.
TEST(Mux, ReadsForAStrandEndOnThatStrand) {
  auto [ca, cb] = mux::Pipe();
  auto cfg = Quiet();
  auto client = *mux::Client(std::move(ca), &cfg);
  auto server = *mux::Server(std::move(cb), &cfg);
  auto out = client->OpenStream();
  ASSERT_TRUE(out.ok());
  auto in = server->AcceptStream();
  ASSERT_TRUE(in.ok());
  auto strand = mux::NewStrand();
  std::mt19937_64 rng(7);
  std::string data(2 << 20, '\0');  // eight default windows
  for (auto& c : data) c = static_cast<char>(rng());
  struct Drain {
    mux::Stream& st;
    mux::Strand& on;
    std::vector<char> buf = std::vector<char>(48 * 1024);
    std::string got;
    std::promise<core::Error> end;
    std::atomic<int> off_strand{0}, in_call{0};
    std::atomic<bool> calling{false};
    void Next() {
      calling = true;
      st.AsyncReadOn(on, buf.data(), buf.size(), [this](core::Error e, size_t n) {
        if (!on.InThisThread()) off_strand++;
        if (calling) in_call++;
        if (e || n == 0) return end.set_value(e);
        got.append(buf.data(), n);
        Next();
      });
      calling = false;
    }
  } drain{**in, *strand};
  auto end = drain.end.get_future();
  // The first read starts on the strand, as a reader's reads do.
  strand->Post([&] { drain.Next(); });
  std::thread w([&] {
    EXPECT_FALSE((*out)->Write(data));
    EXPECT_FALSE((*out)->Close());
  });
  ASSERT_EQ(end.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "stalled at " << drain.got.size();
  w.join();
  EXPECT_FALSE(end.get());
  EXPECT_TRUE(drain.got == data) << drain.got.size();
  EXPECT_EQ(drain.off_strand.load(), 0);
  EXPECT_EQ(drain.in_call.load(), 0);

  // Bytes buffered before the read, a wait for bytes that come later, a wait for bytes
  // already there, a read beside a waiting one: each ends on the strand.
  auto out2 = client->OpenStream();
  ASSERT_TRUE(out2.ok());
  auto in2 = server->AcceptStream();
  ASSERT_TRUE(in2.ok());
  ASSERT_FALSE((*out2)->Write("buffered"));
  for (int i = 0; i < 1000 && (*in2)->BufferBytes() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GT((*in2)->BufferBytes(), 0u);
  char b[32];
  std::promise<std::tuple<core::Error, size_t, bool>> first;
  strand->Post([&] {
    (*in2)->AsyncReadOn(*strand, b, sizeof b, [&](core::Error e, size_t n) {
      first.set_value({e, n, strand->InThisThread()});
    });
  });
  auto f1 = first.get_future();
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [e1, n1, on1] = f1.get();
  EXPECT_FALSE(e1);
  EXPECT_EQ(std::string(b, n1), "buffered");
  EXPECT_TRUE(on1);

  std::promise<bool> ready, pending_on;
  std::promise<core::Error> pending;
  (*in2)->AsyncWaitReadableOn(*strand, [&](core::Error e) {
    EXPECT_FALSE(e);
    ready.set_value(strand->InThisThread());
  });
  (*in2)->AsyncReadOn(*strand, b, sizeof b, [&](core::Error e, size_t) {
    pending_on.set_value(strand->InThisThread());
    pending.set_value(e);
  });
  auto fp = pending.get_future();
  ASSERT_EQ(fp.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fp.get(), mux::ErrReadPending);
  EXPECT_TRUE(pending_on.get_future().get());
  auto fr = ready.get_future();
  EXPECT_EQ(fr.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "nothing came yet";
  ASSERT_FALSE((*out2)->Write("later"));
  ASSERT_EQ(fr.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fr.get());
  std::promise<bool> again;
  (*in2)->AsyncWaitReadableOn(*strand, [&](core::Error e) {
    EXPECT_FALSE(e);
    again.set_value(strand->InThisThread());
  });
  auto fa = again.get_future();
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fa.get());
  core::Error err;
  size_t n = (*in2)->TryRead(b, sizeof b, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(std::string(b, n), "later");
}

// Blocking and async reads share one waiting read: a deadline ends a blocking wait and
// leaves nothing behind, so the next read of either kind waits, lends its buffer and gets
// the bytes; a read of the other kind while one waits is refused, and a blocking reader
// waiting its turn is bounded by its deadline too.
TEST(Mux, DeadlinesOfBlockingReadsOnTheSharedReadPath) {
  auto sc = Scripted::Make(true, Quiet());
  auto st = Accepted(sc);
  char b[64];
  // A deadline mid-wait: the read ends, the stream holds nothing for it.
  st->SetReadDeadline(core::Now().Add(30 * core::Millisecond));
  auto r = st->Read(b, sizeof b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), mux::ErrTimeout);
  st->SetReadDeadline({});
  // An async read after it waits and gets what comes; a blocking read beside it is refused.
  char ab[64];
  OneRead one;
  auto f = one.p.get_future();
  st->AsyncRead(ab, sizeof ab, one.Done());
  r = st->Read(b, sizeof b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), mux::ErrReadPending);
  sc.Send(Frame(mux::kTypeData, 0, 2, 5, "async"));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [e, n] = f.get();
  EXPECT_FALSE(e);
  EXPECT_EQ(std::string(ab, n), "async");
  // The per-call limit bounds a read too, then the next one waits and gets the bytes.
  ASSERT_FALSE(st->SetReadTimeout(30 * core::Millisecond));
  r = st->Read(b, sizeof b);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::errors::Is(r.error(), net::ErrTimeout));
  ASSERT_FALSE(st->SetReadTimeout({}));
  // Two blocking readers: the second waits its turn within its own limit.
  std::promise<core::Result<size_t>> first;
  auto ff = first.get_future();
  std::thread t1([&] { first.set_value(st->Read(b, sizeof b)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::thread t2([&] {
    ASSERT_FALSE(st->SetReadTimeout(30 * core::Millisecond));
    char b2[8];
    auto r2 = st->Read(b2, sizeof b2);
    EXPECT_FALSE(r2.ok());
    if (!r2.ok()) {
      EXPECT_EQ(r2.error(), mux::ErrTimeout);
    }
  });
  t2.join();
  ASSERT_FALSE(st->SetReadTimeout({}));
  sc.Send(Frame(mux::kTypeData, 0, 2, 8, "blocking"));
  ASSERT_EQ(ff.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto fr = ff.get();
  t1.join();
  ASSERT_TRUE(fr.ok()) << fr.error().Message();
  EXPECT_EQ(std::string(b, *fr), "blocking");
  EXPECT_EQ(st->BufferBytes(), 0u);
}

// A connection that counts how the session writes it.
class CountingConn : public mux::ByteConn {
 public:
  explicit CountingConn(std::unique_ptr<mux::ByteConn> c) : c_(std::move(c)) {}
  mux::Strand& strand() override { return c_->strand(); }
  void ReadSome(char* p, size_t n, Done done) override { c_->ReadSome(p, n, std::move(done)); }
  void Write(std::vector<std::string_view> bufs, Done done) override {
    for (auto b : bufs) queued_bytes += b.size();
    c_->Write(std::move(bufs), std::move(done));
  }
  bool CanTryRead() const override { return c_->CanTryRead(); }
  void WaitReadable(std::function<void(core::Error)> done) override { c_->WaitReadable(std::move(done)); }
  size_t TryRead(char* p, size_t n, core::Error* err) override { return c_->TryRead(p, n, err); }
  bool CanTrySend() const override { return c_->CanTrySend(); }
  size_t TrySend(const std::vector<std::string_view>& bufs, core::Error* err) override {
    size_t n = c_->TrySend(bufs, err);
    at_once_bytes += n;
    return n;
  }
  void Close() override { c_->Close(); }
  std::atomic<size_t> queued_bytes{0}, at_once_bytes{0};

 private:
  std::unique_ptr<mux::ByteConn> c_;
};

// A connection whose reads can be held: while held, what the socket brings stays there, so
// the peer's bytes pile up in its socket and its send chain keeps them until Release. Reads
// only by ReadSome, so one read at most is outstanding, and its completion waits while held.
class HeldReadConn : public mux::ByteConn {
 public:
  explicit HeldReadConn(std::unique_ptr<mux::ByteConn> c) : c_(std::move(c)) {}
  mux::Strand& strand() override { return c_->strand(); }
  void ReadSome(char* p, size_t n, Done done) override {
    c_->ReadSome(p, n, [this, done = std::move(done)](core::Error e, size_t got) mutable {
      {
        std::lock_guard l(mu_);
        // A failure is passed on at once: a close must not wait for Release.
        if (held_ && !e) {
          kept_ = [done = std::move(done), got] { done(nullptr, got); };
          return;
        }
      }
      done(std::move(e), got);
    });
  }
  void Write(std::vector<std::string_view> bufs, Done done) override { c_->Write(std::move(bufs), std::move(done)); }
  bool CanTrySend() const override { return c_->CanTrySend(); }
  size_t TrySend(const std::vector<std::string_view>& bufs, core::Error* err) override {
    return c_->TrySend(bufs, err);
  }
  void Close() override {
    Release();
    c_->Close();
  }
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    std::function<void()> kept;
    {
      std::lock_guard l(mu_);
      held_ = false;
      kept = std::move(kept_);
    }
    if (kept) c_->strand().Post(std::move(kept));
  }

 private:
  std::unique_ptr<mux::ByteConn> c_;
  std::mutex mu_;
  bool held_ = false;
  std::function<void()> kept_;
};

// The session's log lines, kept.
class Lines : public io::Writer {
 public:
  core::Error Write(std::string_view p) override {
    std::lock_guard l(mu_);
    text_.append(p);
    return nullptr;
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A connection on a strand of the test's whose reads wait until it is closed; what its
// writes do is the subclass's.
class SilentReadConn : public mux::ByteConn {
 public:
  explicit SilentReadConn(mux::Strand& s) : s_(s) {}
  mux::Strand& strand() override { return s_; }
  void ReadSome(char*, size_t, Done done) override {
    std::lock_guard l(mu_);
    read_ = std::move(done);
  }
  void Close() override {
    Done r;
    {
      std::lock_guard l(mu_);
      r = std::move(read_);
    }
    if (r) s_.Post([r = std::move(r)] { r(net::ErrClosed, 0); });
  }

 protected:
  mux::Strand& s_;

 private:
  std::mutex mu_;
  Done read_;
};

// A connection whose first queued write goes through and whose second stops after cut
// bytes with a broken pipe; it takes nothing at once, so every frame goes by the queue.
class CutWriteConn : public SilentReadConn {
 public:
  CutWriteConn(mux::Strand& s, size_t cut) : SilentReadConn(s), cut_(cut) {}
  void Write(std::vector<std::string_view> bufs, Done done) override {
    size_t n = 0;
    for (auto b : bufs) n += b.size();
    bool fail = writes_++ > 0;
    s_.Post([done = std::move(done), n, fail, cut = cut_] {
      if (fail) return done(core::errors::New("broken pipe"), std::min(n, cut));
      done(nullptr, n);
    });
  }

 private:
  size_t cut_;
  std::atomic<int> writes_{0};
};

// A write that breaks off says whether it broke off in a frame's header or in its payload.
TEST(Mux, AWriteThatBreaksOffSaysWhere) {
  struct Case {
    size_t cut;
    const char* want;
  };
  for (auto c : {Case{0, "[ERR] yamux: Failed to write header: broken pipe"},
                 Case{7, "[ERR] yamux: Failed to write header: broken pipe"},
                 Case{12, "[ERR] yamux: Failed to write body: broken pipe"},
                 Case{60, "[ERR] yamux: Failed to write body: broken pipe"}}) {
    SCOPED_TRACE(c.cut);
    Lines lines;
    auto cfg = Quiet();
    cfg.LogOutput = &lines;
    auto strand = mux::NewStrand();
    auto s = *mux::Client(std::make_unique<CutWriteConn>(*strand, c.cut), &cfg);
    auto st = s->OpenStream();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    (void)(*st)->Write(std::string(100, 'x'));
    ASSERT_TRUE(s->WaitClosed(10 * core::Second));
    EXPECT_NE(lines.Text().find(c.want), std::string::npos) << lines.Text();
    EXPECT_EQ(lines.Text().find(c.cut < 12 ? "body" : "header"), std::string::npos) << lines.Text();
  }
}

// What a close's callbacks do has begun by the time a waiter sees the session closed.
TEST(Mux, CloseCallbacksRunBeforeTheCloseIsDone) {
  auto [a, b] = mux::Pipe();
  auto cfg = Quiet();
  auto s = *mux::Client(std::move(a), &cfg);
  std::atomic<bool> ran{false};
  s->OnClose([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ran = true;
  });
  std::thread closer([&] { s->Close(); });
  ASSERT_TRUE(s->WaitClosed(10 * core::Second));
  EXPECT_TRUE(ran.load());
  closer.join();
  // One added once the session has closed runs at once.
  bool late = false;
  s->OnClose([&] { late = true; });
  EXPECT_TRUE(late);
}

// A stream keeps its addresses after its session has gone.
TEST(Mux, AStreamsAddressesOutliveItsSession) {
  auto l = *mux::ListenTCP("127.0.0.1:0");
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
  auto c = *mux::DialTCP(l->Addr());
  auto peer = *accepted.get();
  std::string local = c->LocalAddr(), remote = c->RemoteAddr();
  auto cfg = Quiet();
  auto s = *mux::Client(std::move(c), &cfg);
  auto st = *s->OpenStream();
  s.reset();
  // The session is gone once nothing else holds it; the stream lives on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(st->LocalAddr(), local);
  EXPECT_EQ(st->RemoteAddr(), remote);
  EXPECT_EQ(st->Write("x"), mux::ErrSessionShutdown);
}

// An async write on an idle connection goes out at once, from the caller's turn on the
// strand, not through the queue.
TEST(Mux, AsyncWriteOnAnIdleConnectionGoesOutAtOnce) {
  auto [a, b] = mux::Pipe();
  auto counting = std::make_unique<CountingConn>(std::move(a));
  auto* conn = counting.get();
  auto cfg = Quiet();
  auto client = *mux::Client(std::move(counting), &cfg);
  auto server = *mux::Server(std::move(b), &cfg);
  auto out = client->OpenStream();
  ASSERT_TRUE(out.ok());
  auto in = server->AcceptStream();
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE((*in)->Write("ack"));
  EXPECT_EQ(ReadExactly(**out, 3), "ack");
  size_t queued = conn->queued_bytes, at_once = conn->at_once_bytes;
  std::string data(3000, 'a');
  std::promise<std::pair<core::Error, size_t>> done;
  (*out)->AsyncWrite(data, [&](core::Error e, size_t n) { done.set_value({e, n}); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), std::make_pair(core::Error(), data.size()));
  EXPECT_EQ(ReadExactly(**in, data.size()), data);
  EXPECT_EQ(conn->at_once_bytes - at_once, mux::kHeaderSize + data.size());
  EXPECT_EQ(conn->queued_bytes - queued, 0u);
}

// One thread serving two strands, as one event loop serves many connections.
class SharedLoop {
 public:
  class Lane : public mux::Strand {
   public:
    explicit Lane(SharedLoop* l) : l_(l) {}
    void Post(std::function<void()> fn) override { l_->Post(this, std::move(fn)); }
    bool InThisThread() const override { return l_->running_.load() == this; }

   private:
    SharedLoop* l_;
  };
  Lane a{this}, b{this};
  SharedLoop() : t_([this] { Run(); }) {}
  // Ends the thread once every job posted before has run, and with it what the thread
  // keeps for reuse (its cached frame blocks); only once nothing may post to it any more.
  void Stop() {
    Post(nullptr, nullptr);
    t_.join();
  }

 private:
  void Post(Lane* lane, std::function<void()> fn) {
    std::lock_guard l(mu_);
    q_.emplace_back(lane, std::move(fn));
    cv_.notify_one();
  }
  void Run() {
    for (;;) {
      std::pair<Lane*, std::function<void()>> job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !q_.empty(); });
        job = std::move(q_.front());
        q_.pop_front();
      }
      if (!job.second) return;
      running_ = job.first;
      job.second();
      running_ = nullptr;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Lane*, std::function<void()>>> q_;
  std::atomic<Lane*> running_{nullptr};
  std::thread t_;
};

// A connection on lane a of a shared loop whose queued writes go through but whose
// immediate sends fail, as a socket the peer has just reset.
class FailingSendConn : public SilentReadConn {
 public:
  FailingSendConn(mux::Strand& s, std::shared_ptr<std::promise<void>> gone)
      : SilentReadConn(s), gone_(std::move(gone)) {}
  ~FailingSendConn() override { gone_->set_value(); }
  void Write(std::vector<std::string_view> bufs, Done done) override {
    size_t n = 0;
    for (auto b : bufs) n += b.size();
    s_.Post([done = std::move(done), n] { done(nullptr, n); });
  }
  bool CanTrySend() const override { return true; }
  size_t TrySend(const std::vector<std::string_view>&, core::Error* err) override {
    *err = core::errors::New("connection reset by peer");
    return 0;
  }

 private:
  std::shared_ptr<std::promise<void>> gone_;
};

// One write of the mode's kind on a session over a connection whose sends fail; the session
// is let go of on return.
void RunFailingWrite(SharedLoop& loop, const std::string& mode, std::shared_ptr<std::promise<void>> gone) {
  auto cfg = Quiet();
  auto s = *mux::Client(std::make_unique<FailingSendConn>(loop.a, std::move(gone)), &cfg);
  auto st = s->OpenStream();
  ASSERT_TRUE(st.ok());
  auto returned = std::make_shared<std::promise<void>>();
  auto done = std::make_shared<std::promise<core::Error>>();
  mux::Stream* raw = st->get();
  loop.b.Post([raw, mode, returned, done] {
    auto k = [done](core::Error e, size_t) { done->set_value(e); };
    if (mode == "in place") {
      raw->AsyncWriteInPlace("data", k);
    } else if (mode == "copied") {
      raw->AsyncWrite("data", k);
    } else {
      core::Error e;
      (void)raw->TryWrite("data", &e);
      done->set_value(e);
    }
    returned->set_value();
  });
  ASSERT_EQ(returned->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the write waited for its own loop";
  auto fd = done->get_future();
  ASSERT_EQ(fd.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto e = fd.get();
  if (mode == "in place") {
    EXPECT_TRUE(e) << "an in-place write reports the failed write";
  }
  EXPECT_TRUE(s->WaitClosed(10 * core::Second));
  ASSERT_TRUE(s->CloseReason());
  EXPECT_EQ(s->CloseReason().Message(), "connection reset by peer");
}

// A write started from another strand of the session's own loop that meets a failed
// connection ends the session without waiting for that loop, which only this very job
// could free; the closed session is then let go of, connection and all.
TEST(Mux, AWriteFailingOnTheSessionsOwnLoopNeverWaitsForIt) {
  for (std::string mode : {"copied", "in place", "try"}) {
    SCOPED_TRACE(mode);
    // Freed only once the session is gone: a failure before that leaves the loop to every
    // job the session may still post.
    auto* loop = new SharedLoop();
    auto gone = std::make_shared<std::promise<void>>();
    auto gone_f = gone->get_future();
    RunFailingWrite(*loop, mode, std::move(gone));
    if (HasFatalFailure()) return;
    ASSERT_EQ(gone_f.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the closed session and its connection were never let go of";
    loop->Stop();
    delete loop;
  }
}

void AsyncWritesFromManyThreads(bool in_place);

// Async writes from threads of their own on many streams at once keep the connection
// busy, so most frames wait in the queue: each completes on the session's strand, and
// a writer may refill its buffer as soon as its write has completed, whether its frames
// were copied or are written from its buffer.
TEST(Mux, AsyncWritesFromManyThreadsOverABusyConnection) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "copied");
    AsyncWritesFromManyThreads(in_place);
  }
}

// An in-place write completes only once its frames are written: while the peer reads
// nothing it stays pending, and the session's end completes it with the fault.
TEST(Mux, InPlaceWriteCompletesOnceWrittenOrWithTheSessionsEnd) {
  for (bool shut : {false, true}) {
    SCOPED_TRACE(shut ? "session ends" : "peer reads");
    auto sc = Scripted::Make(true, Quiet());
    auto st = sc.s->OpenStream();
    ASSERT_TRUE(st.ok());
    sc.Next();
    sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagACK, 1, mux::kMaxSendWindow - mux::kInitialStreamWindow));
    sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 1));
    EXPECT_EQ(sc.Next().type, mux::kTypePing);
    // More than the socket buffers hold.
    std::string big = Random(mux::kMaxSendWindow, 5);
    OneRead w;
    auto f = w.p.get_future();
    (*st)->AsyncWriteInPlace(big, w.Done());
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    if (shut) {
      sc.s->Close();
      ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      auto [e, n] = f.get();
      EXPECT_TRUE(e) << "completed without the fault";
      EXPECT_EQ(n, big.size());
      continue;
    }
    auto h = sc.Next();
    EXPECT_EQ(h.type, mux::kTypeData);
    ASSERT_EQ(h.length, big.size());
    EXPECT_TRUE(sc.ReadN(big.size()) == big);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), std::make_pair(core::Error(), big.size()));
  }
}

void AsyncWritesFromManyThreads(bool in_place) {
  auto [a, b] = mux::Pipe();
  auto counting = std::make_unique<CountingConn>(std::move(a));
  auto* conn = counting.get();
  auto cfg = BigWindow();
  auto client = *mux::Client(std::move(counting), &cfg);
  auto server = *mux::Server(std::move(b), &cfg);
  constexpr int kStreams = 8;
  constexpr size_t kPiece = 256 << 10, kPieces = 12;
  std::vector<std::unique_ptr<mux::Stream>> outs, ins;
  for (int i = 0; i < kStreams; i++) {
    auto o = client->OpenStream();
    ASSERT_TRUE(o.ok());
    outs.push_back(std::move(*o));
    auto in = server->AcceptStream();
    ASSERT_TRUE(in.ok());
    ins.push_back(std::move(*in));
  }
  std::atomic<int> off_strand{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kStreams; i++) {
    writers.emplace_back([&, i] {
      std::string buf(kPiece, '\0');
      for (size_t k = 0; k < kPieces; k++) {
        // The buffer is rewritten once the last write is done: what went must be intact.
        buf = Random(kPiece, uint64_t(i) * 1000 + k);
        std::promise<std::pair<core::Error, size_t>> done;
        auto on_done = [&](core::Error e, size_t n) {
          if (!conn->strand().InThisThread()) off_strand++;
          done.set_value({e, n});
        };
        if (in_place)
          outs[i]->AsyncWriteInPlace(buf, on_done);
        else
          outs[i]->AsyncWrite(buf, on_done);
        auto f = done.get_future();
        if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
          ADD_FAILURE() << "write " << k << " of stream " << i << " never completed";
          return;
        }
        EXPECT_EQ(f.get(), std::make_pair(core::Error(), kPiece));
      }
    });
  }
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < kStreams; i++)
    readers.push_back(std::async(std::launch::async, [&, i] {
      for (size_t k = 0; k < kPieces; k++)
        if (ReadExactly(*ins[i], kPiece) != Random(kPiece, uint64_t(i) * 1000 + k)) return false;
      return true;
    }));
  for (auto& w : writers) w.join();
  for (int i = 0; i < kStreams; i++) EXPECT_TRUE(readers[i].get()) << "stream " << i;
  EXPECT_EQ(off_strand.load(), 0);
  EXPECT_GT(conn->queued_bytes.load(), 0u);
}

// A write that never waits takes what the window allows while the connection is idle,
// nothing once the window is spent, and the rest by AsyncWrite keeps the order.
TEST(Mux, TryWriteTakesWhatTheWindowAllowsAndNeverWaits) {
  auto [a, b] = mux::Pipe();
  auto counting = std::make_unique<CountingConn>(std::move(a));
  auto* conn = counting.get();
  auto cfg = Quiet();  // the default window
  auto client = *mux::Client(std::move(counting), &cfg);
  auto server = *mux::Server(std::move(b), &cfg);
  auto out = client->OpenStream();
  ASSERT_TRUE(out.ok());
  auto in = server->AcceptStream();
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE((*in)->Write("ack"));
  EXPECT_EQ(ReadExactly(**out, 3), "ack");

  core::Error err;
  EXPECT_EQ((*out)->TryWrite("", &err), 0u);
  EXPECT_FALSE(err);
  size_t queued = conn->queued_bytes, at_once = conn->at_once_bytes;
  EXPECT_EQ((*out)->TryWrite("small", &err), 5u);
  EXPECT_FALSE(err);
  EXPECT_EQ(ReadExactly(**in, 5), "small");
  EXPECT_EQ(conn->at_once_bytes - at_once, mux::kHeaderSize + 5);
  EXPECT_EQ(conn->queued_bytes - queued, 0u);

  std::mt19937_64 rng(5);
  std::string data(600000, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  // The window left after "small" bounds what is taken; nobody reads meanwhile.
  size_t took = (*out)->TryWrite(data, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(took, mux::kInitialStreamWindow - 5);
  EXPECT_EQ((*out)->TryWrite(std::string_view(data).substr(took), &err), 0u);
  EXPECT_FALSE(err);
  OneRead w;
  auto f = w.p.get_future();
  (*out)->AsyncWrite(std::string_view(data).substr(took), w.Done());
  EXPECT_EQ(ReadExactly(**in, data.size()), data);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), std::make_pair(core::Error(), data.size() - took));

  // Beside a pending AsyncWrite, and on a stream this side closed or the peer reset.
  std::string rest(300000, 'r');
  OneRead parked;
  auto fp = parked.p.get_future();
  (*out)->AsyncWrite(rest, parked.Done());
  // The parked write holds the stream until the peer reads.
  for (int i = 0; i < 200; i++) {
    if ((*out)->TryWrite("x", &err) == 0 && err) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(err, mux::ErrWritePending);
  EXPECT_EQ(ReadExactly(**in, rest.size()), rest);
  ASSERT_EQ(fp.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE((*out)->Close());
  EXPECT_EQ((*out)->TryWrite("x", &err), 0u);
  EXPECT_EQ(err, mux::ErrStreamClosed);

  auto sc = Scripted::Make(true, Quiet());
  auto st = Accepted(sc);
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagRST, 2, 0));
  for (int i = 0; i < 200; i++) {
    if (st->TryWrite("x", &err) == 0 && err) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(err, mux::ErrConnectionReset);
}

// While the connection is busy with other streams' bytes, TryWrite takes nothing and
// TryWriteQueued queues a copy: the caller's buffer is free at once, and its bytes arrive
// whole, in order with what the stream wrote before and writes after them.
TEST(Mux, TryWriteQueuedCopiesWhileTheConnectionIsBusy) {
  auto [a, b] = mux::Pipe();
  auto holding = std::make_unique<HeldReadConn>(std::move(b));
  auto* server_conn = holding.get();
  auto cfg = Quiet();
  auto client = *mux::Client(std::move(a), &cfg);
  auto server = *mux::Server(std::move(holding), &cfg);
  auto out = client->OpenStream();
  ASSERT_TRUE(out.ok());
  auto in = server->AcceptStream();
  ASSERT_TRUE(in.ok());
  ASSERT_FALSE((*in)->Write("ack"));
  EXPECT_EQ(ReadExactly(**out, 3), "ack");

  // Other streams' writes keep the connection busy: the server reads nothing meanwhile, so
  // once the socket is full the send chain holds their rest, whatever the threads' timing.
  server_conn->Hold();
  std::string filler(mux::kInitialStreamWindow, 'f');
  std::vector<std::unique_ptr<mux::Stream>> fillers;
  std::vector<std::unique_ptr<OneRead>> filled;
  std::string expected;
  core::Error err;
  bool busy = false;
  for (int i = 0; i < 16 && !busy; i++) {
    auto st = client->OpenStream();
    ASSERT_TRUE(st.ok());
    filled.push_back(std::make_unique<OneRead>());
    (*st)->AsyncWrite(filler, filled.back()->Done());
    fillers.push_back(std::move(*st));
    std::string probe = core::Sprintf("probe %d;", i);
    size_t took = (*out)->TryWrite(probe, &err);
    ASSERT_FALSE(err);
    expected += probe.substr(0, took);
    busy = took == 0;
  }
  ASSERT_TRUE(busy) << "the connection never got busy";

  std::mt19937_64 rng(9);
  std::string piece(3000, '\0');
  for (auto& c : piece) c = static_cast<char>(rng());
  std::string buf = piece;
  EXPECT_EQ((*out)->TryWriteQueued(buf, &err), buf.size());
  EXPECT_FALSE(err);
  expected += piece;
  // Nothing of the caller's buffer is kept.
  std::fill(buf.begin(), buf.end(), 'X');
  ASSERT_FALSE((*out)->Write("tail"));
  expected += "tail";
  // The close waits for its frame to go.
  server_conn->Release();
  // The end tells a reader short of bytes that none are coming.
  ASSERT_FALSE((*out)->Close());

  std::vector<std::jthread> drains;
  for (size_t i = 0; i < fillers.size(); i++) {
    auto st = server->AcceptStream();
    ASSERT_TRUE(st.ok());
    drains.emplace_back([st = std::shared_ptr<mux::Stream>(std::move(*st)), n = filler.size()] {
      EXPECT_EQ(ReadExactly(*st, n), std::string(n, 'f'));
    });
  }
  std::string got = ReadExactly(**in, expected.size());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the stream's bytes differ from what was written";
  for (auto& f : filled) {
    auto fut = f->p.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(fut.get().first);
  }
}

// Small queued writes one after another behind a connection the peer does not read, and
// more once it reads again: a stream that takes its last frame again for the next must not
// while the send chain still holds it, and must make it whole anew (header, length, body)
// when it does.
TEST(Mux, SmallQueuedWritesInTurnStayIntact) {
  auto sc = Scripted::Make(true, Quiet());
  auto out = sc.s->OpenStream();
  ASSERT_TRUE(out.ok());
  ASSERT_FALSE((*out)->Write("hello"));
  const uint32_t id = (*out)->StreamID();
  std::string expected = "hello";

  // Other streams' bytes, written in place (no copy counts against the session's bound), fill
  // the socket's buffers while the peer reads nothing.
  std::string filler(mux::kInitialStreamWindow, 'f');
  std::vector<std::unique_ptr<mux::Stream>> fillers;
  std::vector<std::unique_ptr<OneRead>> filled;
  core::Error err;
  bool busy = false;
  for (int i = 0; i < 128 && !busy; i++) {
    auto st = sc.s->OpenStream();
    ASSERT_TRUE(st.ok());
    filled.push_back(std::make_unique<OneRead>());
    (*st)->AsyncWriteInPlace(filler, filled.back()->Done());
    fillers.push_back(std::move(*st));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string probe = core::Sprintf("probe %d;", i);
    size_t took = (*out)->TryWrite(probe, &err);
    ASSERT_FALSE(err);
    expected += probe.substr(0, took);
    busy = took == 0;
  }
  ASSERT_TRUE(busy) << "the connection never got busy";

  std::mt19937_64 rng(11);
  // Sizes apart, so a frame sent with another's length or body shows.
  auto queue_pieces = [&](int count) {
    for (int i = 0; i < count; i++) {
      std::string piece(300 + static_cast<size_t>(rng() % 1700), '\0');
      for (auto& c : piece) c = static_cast<char>(rng());
      std::string buf = piece;
      size_t took = (*out)->TryWriteQueued(buf, &err);
      ASSERT_FALSE(err);
      ASSERT_EQ(took, piece.size()) << "a small piece behind a busy connection is queued whole";
      expected += piece;
      // The caller's buffer is free at once.
      std::fill(buf.begin(), buf.end(), 'X');
    }
  };
  queue_pieces(8);

  // The peer reads again: the stream's bytes come out of the frames as they arrive.
  std::string got;
  auto read_until = [&](size_t n) {
    while (got.size() < n) {
      auto b = sc.ReadN(mux::kHeaderSize);
      if (b.size() < mux::kHeaderSize) return;
      auto h = mux::Header::Decode(b.data());
      if (h.type != mux::kTypeData) continue;
      std::string payload = sc.ReadN(h.length);
      if (h.stream_id == id) got += payload;
    }
  };
  read_until(expected.size());
  EXPECT_TRUE(got == expected) << "the stream's bytes differ from what was written behind the busy connection";

  // Idle again: the frames the chain let go of are taken again, one piece at a time.
  size_t before = expected.size();
  for (int round = 0; round < 20; round++) {
    queue_pieces(1);
    read_until(expected.size());
  }
  EXPECT_TRUE(got.substr(before) == expected.substr(before))
      << "the stream's bytes differ from what was written on the idle connection";
  for (auto& f : filled) {
    auto fut = f->p.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(fut.get().first);
  }
}

// Polls TryRead until n bytes came or 10 s passed.
std::string TryReadAll(mux::Stream& st, size_t n, size_t chunk) {
  std::string got;
  std::vector<char> buf(chunk);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < n && std::chrono::steady_clock::now() < until) {
    core::Error err;
    size_t k = st.TryRead(buf.data(), buf.size(), &err);
    EXPECT_FALSE(err);
    if (k == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    got.append(buf.data(), k);
  }
  return got;
}

TEST(Mux, TryReadTakesWhatIsBufferedAndGrantsWindow) {
  auto [a, b] = mux::Pipe();
  auto cfg = Quiet();  // the default window: the transfer needs the reader's grants
  auto client = *mux::Client(std::move(a), &cfg);
  auto server = *mux::Server(std::move(b), &cfg);
  auto out = client->OpenStream();
  ASSERT_TRUE(out.ok());
  auto in = server->AcceptStream();
  ASSERT_TRUE(in.ok());
  char b1[16];
  core::Error err;
  EXPECT_EQ((*in)->TryRead(b1, sizeof b1, &err), 0u);
  EXPECT_FALSE(err);
  ASSERT_FALSE((*out)->Write("hello"));
  EXPECT_EQ(TryReadAll(**in, 5, 3), "hello");

  // Four windows' worth, read by TryRead alone: the writer goes on only on its grants.
  std::string data = Random(4 * mux::kInitialStreamWindow + 1000, 7);
  std::thread w([&] { EXPECT_FALSE((*out)->Write(data)); });
  std::string got = TryReadAll(**in, data.size(), 100000);
  if (got.size() < data.size()) client->Close();  // a writer stalled for window ends with it
  w.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);

  // Beside a waiting AsyncRead it takes nothing; the waiting read gets the bytes.
  OneRead r;
  auto f = r.p.get_future();
  (*in)->AsyncRead(b1, sizeof b1, r.Done());
  EXPECT_EQ((*in)->TryRead(b1, sizeof b1, &err), 0u);
  EXPECT_EQ(err, mux::ErrReadPending);
  ASSERT_FALSE((*out)->Write("hi"));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [e1, n1] = f.get();
  EXPECT_FALSE(e1);
  EXPECT_EQ(std::string(b1, n1), "hi");
}

// A reset wins over buffered bytes, as for Read: TryRead leaves them, and the read after
// it reports the reset.
TEST(Mux, TryReadLeavesAResetToTheRead) {
  auto sc = Scripted::Make(true, Quiet());
  auto st = Accepted(sc);
  sc.Send(Frame(mux::kTypeData, 0, 2, 3, "abc") + Frame(mux::kTypeWindowUpdate, mux::kFlagRST, 2, 0));
  sc.Send(Frame(mux::kTypePing, mux::kFlagSYN, 0, 1));
  sc.Next();
  char b[8];
  core::Error err;
  EXPECT_EQ(st->TryRead(b, sizeof b, &err), 0u);
  EXPECT_FALSE(err);
  OneRead r;
  auto f = r.p.get_future();
  st->AsyncRead(b, sizeof b, r.Done());
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().first, mux::ErrConnectionReset);
}

TEST(Mux, AsyncReadSeesTheReset) {
  auto sc = Scripted::Make(true, Quiet());
  auto st = Accepted(sc);
  char b[8];
  OneRead r;
  auto f = r.p.get_future();
  st->AsyncRead(b, sizeof b, r.Done());
  sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagRST, 2, 0));
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().first, mux::ErrConnectionReset);
}

// A wait for bytes takes none and holds no buffer: it ends once a read would not wait, and
// the read after it takes the bytes or tells the end.
TEST(Mux, AWaitForBytesEndsWhenAReadWouldNot) {
  struct Case {
    const char* name;
    std::string frames;  // what the peer sends once the wait is under way
    const char* want;    // what TryRead then takes
    core::Error end;     // or what the read after it tells
  } cases[] = {
      {"bytes", Frame(mux::kTypeData, 0, 2, 3, "abc"), "abc", nullptr},
      {"the end", Frame(mux::kTypeWindowUpdate, mux::kFlagFIN, 2, 0), "", mux::ErrEOF},
      {"a reset", Frame(mux::kTypeWindowUpdate, mux::kFlagRST, 2, 0), "", mux::ErrConnectionReset},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sc = Scripted::Make(true, Quiet());
    auto st = Accepted(sc);
    std::promise<core::Error> ready;
    st->AsyncWaitReadable([&](core::Error e) { ready.set_value(e); });
    auto f = ready.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "nothing came yet";
    EXPECT_EQ(st->BufferBytes(), 0u);
    sc.Send(c.frames);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(f.get());
    char b[8];
    core::Error err;
    size_t n = st->TryRead(b, sizeof b, &err);
    EXPECT_FALSE(err);
    EXPECT_EQ(std::string(b, n), c.want);
    if (!c.end) continue;
    OneRead r;
    auto done = r.p.get_future();
    st->AsyncRead(b, sizeof b, r.Done());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [e, got] = done.get();
    EXPECT_EQ(got, 0u);
    if (c.end == mux::ErrEOF)
      EXPECT_FALSE(e) << "the end of the stream reads as 0 bytes";
    else
      EXPECT_EQ(e, c.end);
  }
}

// Streams waiting for bytes without a buffer get each small frame in a block of the
// session's; readers on threads of their own empty those blocks, which the session then
// reuses for other streams' frames. Every stream still reads exactly what was sent to it.
TEST(Mux, SmallFramesToWaitingReadersOnManyThreadsStayIntact) {
  auto [a, b] = mux::Pipe();
  auto cfg = Quiet();
  auto client = *mux::Client(std::move(a), &cfg);
  auto server = *mux::Server(std::move(b), &cfg);
  constexpr int kStreams = 12, kMessages = 300;
  std::vector<std::unique_ptr<mux::Stream>> outs, ins;
  for (int i = 0; i < kStreams; i++) {
    auto o = client->OpenStream();
    ASSERT_TRUE(o.ok());
    auto in = server->AcceptStream();
    ASSERT_TRUE(in.ok());
    outs.push_back(std::move(*o));
    ins.push_back(std::move(*in));
  }
  // Message m of stream i: its own length and bytes, so a block handed to two streams at
  // once, or reused while still read, shows.
  auto message = [](int i, int m) {
    std::mt19937_64 rng(static_cast<uint64_t>(i) * 100003 + static_cast<uint64_t>(m));
    std::string out(40 + rng() % 400, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
  };
  std::vector<std::string> got(kStreams);
  std::vector<std::thread> readers;
  for (int i = 0; i < kStreams; i++)
    readers.emplace_back([&, i] {
      auto& st = *ins[static_cast<size_t>(i)];
      char buf[1024];
      for (;;) {
        std::promise<core::Error> ready;
        st.AsyncWaitReadable([&](core::Error e) { ready.set_value(e); });
        if (ready.get_future().get()) return;
        core::Error err;
        size_t n = st.TryRead(buf, sizeof buf, &err);
        if (err) return;
        if (n == 0) {
          // The end (or a reset): the read after the wait tells.
          OneRead r;
          auto done = r.p.get_future();
          st.AsyncRead(buf, sizeof buf, r.Done());
          auto [e, k] = done.get();
          if (e || k == 0) return;
          n = k;
        }
        got[static_cast<size_t>(i)].append(buf, n);
      }
    });
  std::vector<std::string> want(kStreams);
  for (int m = 0; m < kMessages; m++)
    for (int i = 0; i < kStreams; i++) {
      std::string msg = message(i, m);
      want[static_cast<size_t>(i)] += msg;
      ASSERT_FALSE(outs[static_cast<size_t>(i)]->Write(msg));
    }
  for (auto& o : outs) ASSERT_FALSE(o->Close());
  for (auto& r : readers) r.join();
  for (int i = 0; i < kStreams; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[static_cast<size_t>(i)].size(), want[static_cast<size_t>(i)].size());
    EXPECT_TRUE(got[static_cast<size_t>(i)] == want[static_cast<size_t>(i)]);
  }
  client->Close();
  server->Close();
}

TEST(Mux, AsyncWritesWaitForWindowAndStopAtTheFirstFault) {
  auto [a, b] = mux::Pipe();
  auto cfg = Quiet();  // the default window: the writer waits for the reader's grants
  auto client = *mux::Client(std::move(a), &cfg);
  auto server = *mux::Server(std::move(b), &cfg);
  auto out = client->OpenStream();
  ASSERT_TRUE(out.ok());
  auto in = server->AcceptStream();
  ASSERT_TRUE(in.ok());
  std::mt19937_64 rng(9);
  std::string data(3 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  OneRead w;
  auto f = w.p.get_future();
  (*out)->AsyncWrite(data, w.Done());
  OneRead again;
  auto fa = again.p.get_future();
  (*out)->AsyncWrite("x", again.Done());
  ASSERT_EQ(fa.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fa.get().first, mux::ErrWritePending);
  EXPECT_EQ(ReadExactly(**in, data.size()), data);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), std::make_pair(core::Error(), data.size()));

  // Waiting for window, a write ends with the reset, or with this side's own close.
  for (bool reset : {true, false}) {
    auto sc = Scripted::Make(true, Quiet());
    auto st = Accepted(sc);
    std::string big(300000, 'w');
    OneRead r;
    auto fr = r.p.get_future();
    st->AsyncWrite(big, r.Done());
    auto h = sc.Next();
    EXPECT_EQ(h.type, mux::kTypeData);
    EXPECT_EQ(h.length, mux::kInitialStreamWindow);
    EXPECT_EQ(fr.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    if (reset)
      sc.Send(Frame(mux::kTypeWindowUpdate, mux::kFlagRST, 2, 0));
    else
      EXPECT_FALSE(st->Close());
    ASSERT_EQ(fr.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fr.get(), std::make_pair(reset ? mux::ErrConnectionReset : mux::ErrStreamClosed,
                                       size_t{mux::kInitialStreamWindow}));
  }
}

// ----- TLS connections -----

// A self-signed certificate for "localhost" and 127.0.0.1, trusted as the only root while
// the test runs, and a connected TLS pair over loopback.
struct TLSPair {
  std::unique_ptr<tctest::tlscert::Certificate> cert;
  std::unique_ptr<mux::Listener> l;
  std::unique_ptr<mux::ByteConn> client, server;

  explicit TLSPair(const std::string& name = "localhost") {
    auto made = tctest::tlscert::Certificate::Make(
        {.common_name = "localhost", .alt_names = "DNS:localhost,IP:127.0.0.1", .days = 1});
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (made.ok()) cert = std::move(*made);
    std::string cert_file = cert ? cert->CertFile() : "", key_file = cert ? cert->KeyFile() : "";
    ::setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
    auto lr = mux::ListenTLS("127.0.0.1:0", cert_file, key_file);
    EXPECT_TRUE(lr.ok()) << lr.error().Message();
    l = std::move(*lr);
    auto acc = std::async(std::launch::async, [&] { return l->Accept(); });
    auto c = mux::DialTLS(l->Addr(), name, 10 * core::Second);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (c.ok()) client = std::move(*c);
    auto a = acc.get();
    EXPECT_TRUE(a.ok());
    if (a.ok()) server = std::move(*a);
  }
  ~TLSPair() {
    if (client) mux::CloseConn(*client);
    if (server) mux::CloseConn(*server);
    ::unsetenv("SSL_CERT_FILE");
  }
};

// Runs fn on c's strand and waits for it.
template <class F>
auto OnStrand(mux::ByteConn& c, F fn) {
  std::promise<decltype(fn())> p;
  auto f = p.get_future();
  c.strand().Post([&] { p.set_value(fn()); });
  return f.get();
}

// Waits (at most ten seconds) until c says a read would not block.
bool WaitReadable(mux::ByteConn& c) {
  auto p = std::make_shared<std::promise<core::Error>>();
  auto f = p->get_future();
  c.strand().Post([&c, p] { c.WaitReadable([p](core::Error e) { p->set_value(e); }); });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  auto e = f.get();
  EXPECT_FALSE(e) << e.Message();
  return !e;
}

// Read without a buffer waiting at the connection: once it says bytes are there, they come
// without a ReadSome, including plaintext OpenSSL decrypted ahead while the socket itself
// has nothing more.
TEST(TLS, BytesAreReadWithoutAReadOutstanding) {
  TLSPair t;
  ASSERT_TRUE(t.client && t.server);
  ASSERT_TRUE(t.server->CanTryRead());
  auto data = Random(40000, 1);  // three records
  ASSERT_FALSE(mux::WriteAll(*t.client, data, 10 * core::Second));
  std::string got;
  int rounds = 0;
  while (got.size() < data.size() && rounds++ < 10000) {
    ASSERT_TRUE(WaitReadable(*t.server)) << "stuck after " << got.size();
    // Small reads leave most of a record decrypted and unread inside OpenSSL.
    auto [n, err] = OnStrand(*t.server, [&] {
      char buf[100];
      core::Error e;
      size_t k = t.server->TryRead(buf, sizeof buf, &e);
      got.append(buf, k);
      return std::make_pair(k, e);
    });
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_TRUE(got == data) << got.size();
  // The end of the stream reads as the end, not as a fault.
  mux::CloseConn(*t.client);
  t.client.reset();
  ASSERT_TRUE(WaitReadable(*t.server));
  core::Error e;
  for (int i = 0; i < 100 && !e; i++) {
    if (!WaitReadable(*t.server)) break;
    e = OnStrand(*t.server, [&] {
      char buf[16];
      core::Error err;
      (void)t.server->TryRead(buf, sizeof buf, &err);
      return err;
    });
  }
  EXPECT_TRUE(mux::IsOrdinaryEnd(e)) << (e ? e.Message() : "no end");
}

// A sender on an idle connection writes from its own thread; what the socket cannot take at
// once is left to a queued write, and the peer gets every byte in order however the two
// split the work.
TEST(TLS, ImmediateWritesThenAQueuedRestKeepOrder) {
  TLSPair t;
  ASSERT_TRUE(t.client && t.server);
  ASSERT_TRUE(t.client->CanTrySend());
  // Once the handshake is over, a small message goes out whole at once.
  char one;
  ASSERT_FALSE(mux::WriteAll(*t.server, "!", 10 * core::Second));
  ASSERT_FALSE(mux::ReadFull(*t.client, &one, 1, 10 * core::Second));
  std::string hello = "hello, " + std::string(1000, 'h');
  core::Error err;
  EXPECT_EQ(t.client->TrySend({hello.substr(0, 7), std::string_view(hello).substr(7)}, &err), hello.size());
  EXPECT_FALSE(err);
  std::string back(hello.size(), '\0');
  ASSERT_FALSE(mux::ReadFull(*t.server, back.data(), back.size(), 10 * core::Second));
  EXPECT_EQ(back, hello);
  // With nobody reading, the socket fills: the sender's writes stop short of the whole.
  auto data = Random(16 << 20, 2);
  size_t sent = 0;
  for (int zero = 0; sent < data.size() && zero < 3;) {
    // Uneven pieces, so records straddle them.
    std::string_view rest(data.data() + sent, data.size() - sent);
    std::vector<std::string_view> bufs{rest.substr(0, 12), rest.substr(12, 5000), rest.substr(5012)};
    size_t n = t.client->TrySend(bufs, &err);
    ASSERT_FALSE(err) << err.Message();
    sent += n;
    if (n == 0) zero++;
  }
  ASSERT_LT(sent, data.size());
  auto reader = std::async(std::launch::async, [&] {
    std::string in(data.size(), '\0');
    auto e = mux::ReadFull(*t.server, in.data(), in.size(), 30 * core::Second);
    EXPECT_FALSE(e) << e.Message();
    return in;
  });
  ASSERT_FALSE(mux::WriteAll(*t.client, std::string_view(data).substr(sent), 30 * core::Second));
  EXPECT_TRUE(reader.get() == data);
}

TEST(TLS, TheNameIsChecked) {
  {
    TLSPair ip("127.0.0.1");
    EXPECT_TRUE(ip.client && ip.server);
  }
  TLSPair t("not-this-host.example");
  ASSERT_TRUE(t.client);
  char c;
  auto e = mux::ReadFull(*t.client, &c, 1, 10 * core::Second);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("certificate verify failed"), std::string::npos) << e.Message();
}

// The suite a TLS 1.3 handshake with a plain OpenSSL peer ends on, the peer keeping the
// library's own order (AES-256-GCM first) and, as a server, the client's choice.
std::string SuiteWithPlainPeer(bool peer_is_server) {
  auto made = tctest::tlscert::Certificate::Make(
      {.common_name = "localhost", .alt_names = "DNS:localhost,IP:127.0.0.1", .days = 1});
  if (!made.ok()) return "certificate: " + made.error().Message();
  auto& cert = *made;
  SSL_CTX* ctx = SSL_CTX_new(peer_is_server ? TLS_server_method() : TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (peer_is_server) {
    SSL_CTX_use_certificate_chain_file(ctx, cert->CertFile().c_str());
    SSL_CTX_use_PrivateKey_file(ctx, cert->KeyFile().c_str(), SSL_FILETYPE_PEM);
  }
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_guard(ctx, SSL_CTX_free);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::unique_ptr<mux::Listener> l;
  std::unique_ptr<mux::ByteConn> ours;
  int fd = -1;
  if (peer_is_server) {
    ::setenv("SSL_CERT_FILE", cert->CertFile().c_str(), 1);
    auto c = std::async(std::launch::async, [&] { return mux::DialTLS("127.0.0.1:" + port, "localhost"); });
    fd = ::accept(lfd, nullptr, nullptr);
    auto r = c.get();
    ::unsetenv("SSL_CERT_FILE");
    if (!r.ok()) return "dial: " + r.error().Message();
    ours = std::move(*r);
  } else {
    auto lr = mux::ListenTLS("127.0.0.1:0", cert->CertFile(), cert->KeyFile());
    if (!lr.ok()) return "listen: " + lr.error().Message();
    l = std::move(*lr);
    auto acc = std::async(std::launch::async, [&] { return l->Accept(); });
    auto hp = l->Addr();
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(hp.substr(hp.rfind(':') + 1))));
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
    auto r = acc.get();
    if (!r.ok()) return "accept: " + r.error().Message();
    ours = std::move(*r);
  }
  ::close(lfd);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  int rc = peer_is_server ? SSL_accept(ssl) : SSL_connect(ssl);
  std::string suite = rc == 1 ? SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)) : "handshake failed";
  SSL_free(ssl);
  ::close(fd);
  mux::CloseConn(*ours);
  return suite;
}

// Allocations of 16 KiB or more (a piece, a TLS record's buffer), through new[] and through
// OpenSSL's allocator, counted from the first test on.
std::atomic<int64_t> g_large_allocs{0};
constexpr size_t kLarge = 16 * 1024;
void* CountedMalloc(size_t n, const char*, int) {
  if (n >= kLarge) g_large_allocs.fetch_add(1, std::memory_order_relaxed);
  return malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  if (n >= kLarge) g_large_allocs.fetch_add(1, std::memory_order_relaxed);
  return realloc(p, n);
}
void CountedFree(void* p, const char*, int) { free(p); }
// Before anything of OpenSSL's is allocated; false when something was.
const bool g_openssl_counted = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

}  // namespace

void* operator new[](size_t n) {
  if (n >= kLarge) g_large_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

namespace {

// One stream in full flow over TLS reuses its memory: the receiving session's pieces and
// the record buffers stay while records keep coming, though the connection runs dry between
// frames all the time. Taken afresh, each piece (and each record's buffers) was allocated
// again and faulted its pages in.
TEST(TLS, AStreamInFullFlowAllocatesNoFreshBuffers) {
  ASSERT_TRUE(g_openssl_counted) << "OpenSSL allocated before the counting allocator was set";
  TLSPair t;
  ASSERT_TRUE(t.client && t.server);
  auto cfg = BigWindow();
  auto client = *mux::Client(std::move(t.client), &cfg);
  auto server = *mux::Server(std::move(t.server), &cfg);
  auto out = client->OpenStream();
  ASSERT_TRUE(out.ok());
  auto in = server->AcceptStream();
  ASSERT_TRUE(in.ok());
  constexpr size_t kChunk = 128 * 1024;
  std::string chunk(kChunk, 'f');
  std::vector<char> buf(kChunk);
  auto move = [&](size_t total) {
    std::thread w([&] {
      for (size_t n = 0; n < total; n += kChunk)
        if ((*out)->Write(chunk)) return;
    });
    for (size_t got = 0; got < total;) {
      auto r = (*in)->Read(buf.data(), buf.size());
      ASSERT_TRUE(r.ok() && *r > 0);
      got += *r;
    }
    w.join();
  };
  move(16 << 20);  // the pools and buffers of a flow are made
  // The fewest of a few rounds: on a loaded machine a round now and then has its writer's
  // frames copied while the socket is full, which says nothing of what the flow keeps.
  int64_t fewest = INT64_MAX;
  for (int round = 0; round < 5; round++) {
    int64_t before = g_large_allocs.load();
    move(16 << 20);
    fewest = std::min(fewest, g_large_allocs.load() - before);
  }
  RecordProperty("large_allocations", std::to_string(fewest));
  // 1024 records of 16 KiB and 64 pieces of 256 KiB a round (taken afresh, about 2,350
  // allocations; kept, a dozen or two on a quiet machine and up to about 150 on one loaded
  // many times over, where the writer's frames are copied more often while the socket is full).
  EXPECT_LT(fewest, 512) << "buffers of 16 KiB or more allocated while 16 MiB moved";
}

// A writer that waits for room on the descriptor itself (a reactor) over TLS, to a client that
// reads slowly: once WriteNow has taken all of a reply, none of it waits above the socket any
// more, so the close that follows at once loses none of it.
TEST(TLS, WhatWriteNowTookIsOutBeforeTheClose) {
  TLSPair t;
  ASSERT_TRUE(t.client && t.server);
  auto conn = std::make_unique<mux::ByteNetConn>(std::move(t.server));
  // The descriptor is the reactor's once the handshake is over.
  for (int i = 0; i < 500 && conn->PollFd() < 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const int fd = conn->PollFd();
  ASSERT_GE(fd, 0);
  // Little room at the socket: a record seldom fits whole when room comes.
  const int sndbuf = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf), 0);
  std::string reply(2 << 20, '\0');
  for (size_t i = 0; i < reply.size(); i++) reply[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  std::string got;
  std::thread reader([&] {
    std::string buf(16 << 10, '\0');
    for (;;) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      auto n = mux::ReadSome(*t.client, buf.data(), buf.size(), 10 * core::Second);
      if (!n.ok()) break;
      got.append(buf.data(), *n);
    }
  });
  std::string_view left = reply;
  while (!left.empty()) {
    auto n = conn->WriteNow(left);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    left.remove_prefix(*n);
    if (*n == 0) {
      pollfd p{fd, POLLOUT, 0};
      ASSERT_GE(::poll(&p, 1, 5000), 0);
    }
  }
  (void)conn->Close();
  reader.join();
  EXPECT_EQ(got.size(), reply.size());
  EXPECT_TRUE(got == reply);
  conn.reset();
}

// AES-128-GCM is what both ends settle on, whichever end lists AES-256-GCM first.
TEST(TLS, AES128GCMIsChosen) {
  EXPECT_EQ(SuiteWithPlainPeer(false), "TLS_AES_128_GCM_SHA256");
  EXPECT_EQ(SuiteWithPlainPeer(true), "TLS_AES_128_GCM_SHA256");
}

// Sessions over TLS: many streams at once both ways, every byte back intact.
TEST(TLS, StreamsBothWaysOverOneConnection) {
  TLSPair t;
  ASSERT_TRUE(t.client && t.server);
  auto cfg = BigWindow();
  auto client = *mux::Client(std::move(t.client), &cfg);
  auto server = *mux::Server(std::move(t.server), &cfg);
  constexpr int kStreams = 8;
  constexpr size_t kSize = 4 << 20;
  std::vector<std::thread> echo;
  std::thread acceptor([&] {
    for (int i = 0; i < kStreams; i++) {
      auto st = server->AcceptStream();
      ASSERT_TRUE(st.ok());
      echo.emplace_back([st = std::shared_ptr<mux::Stream>(std::move(*st))] {
        std::string buf(100 * 1000, '\0');
        for (;;) {
          auto r = st->Read(buf.data(), buf.size());
          ASSERT_TRUE(r.ok()) << r.error().Message();
          if (*r == 0) break;
          ASSERT_FALSE(st->Write(std::string_view(buf.data(), *r)));
        }
        EXPECT_FALSE(st->Close());
      });
    }
  });
  std::vector<std::thread> senders;
  std::atomic<int> good{0};
  for (int i = 0; i < kStreams; i++) {
    senders.emplace_back([&, i] {
      auto data = Random(kSize, 100 + i);
      auto st = client->OpenStream();
      ASSERT_TRUE(st.ok());
      std::thread w([&] {
        // Writes of every size, from a few bytes to several records.
        for (size_t off = 0, k = 1; off < data.size(); off += k, k = k * 3 % 70001 + 1)
          ASSERT_FALSE((*st)->Write(std::string_view(data).substr(off, std::min(k, data.size() - off))));
      });
      std::string back = ReadExactly(**st, kSize);
      w.join();
      EXPECT_FALSE((*st)->Close());
      if (back == data) good++;
    });
  }
  for (auto& t2 : senders) t2.join();
  acceptor.join();
  for (auto& t2 : echo) t2.join();
  EXPECT_EQ(good.load(), kStreams);
  EXPECT_FALSE(client->IsClosed());
}

// ----- TLS connections whose sends and reads run on threads of their own -----

// The byte at offset i of a flow: a shifted counter, so a lost, doubled or moved piece shows.
char FlowByte(uint64_t i, uint64_t seed) { return static_cast<char>((i * 131 + i / 251 + seed) & 0xff); }

// The process's open sockets (the loops' own descriptors come as they start and stay).
int OpenSockets(std::string* what = nullptr) {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[256] = {};
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (::readlink(path.c_str(), target, sizeof target - 1) <= 0 || std::strncmp(target, "socket:", 7) != 0) continue;
      n++;
      if (what) *what += std::string(e->d_name) + "->" + target + " ";
    }
    ::closedir(d);
  }
  return n;
}

// One operation started on c's strand, and whether its callback ran once, twice or never.
struct OnceDone {
  std::atomic<int> calls{0};
  std::promise<std::pair<core::Error, size_t>> p;
};
std::pair<core::Error, size_t> AwaitOnce(const std::shared_ptr<OnceDone>& d, std::atomic<int>& faults) {
  auto f = d->p.get_future();
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "a callback never ran";
    faults++;
    return {core::errors::New("never"), 0};
  }
  return f.get();
}
mux::ByteConn::Done Once(const std::shared_ptr<OnceDone>& d, std::atomic<int>& faults) {
  return [d, &faults](core::Error e, size_t n) {
    if (d->calls++ != 0) {
      ADD_FAILURE() << "a callback ran twice";
      faults++;
      return;
    }
    d->p.set_value({std::move(e), n});
  };
}

// Writes the flow of seed in pieces of `piece` bytes until a write fails or stop is set.
uint64_t WriteFlow(mux::ByteConn& c, uint64_t seed, size_t piece, const std::atomic<bool>& stop,
                   std::atomic<int>& faults, std::atomic<uint64_t>* written = nullptr) {
  std::string buf(piece, '\0');
  uint64_t off = 0;
  while (!stop) {
    for (size_t i = 0; i < piece; i++) buf[i] = FlowByte(off + i, seed);
    auto d = std::make_shared<OnceDone>();
    c.strand().Post([&c, &buf, d, &faults] { c.Write({buf}, Once(d, faults)); });
    auto [e, n] = AwaitOnce(d, faults);
    if (e) break;
    off += piece;
    if (written) *written = off;
  }
  return off;
}

// Reads the flow of seed until a read fails, up to `until` bytes; every byte must be the
// flow's next one. Returns what came in order.
uint64_t ReadFlow(mux::ByteConn& c, uint64_t seed, std::atomic<int>& faults, uint64_t until = UINT64_MAX,
                  std::atomic<uint64_t>* got = nullptr) {
  std::string buf(1 << 20, '\0');
  uint64_t off = 0;
  while (off < until) {
    auto d = std::make_shared<OnceDone>();
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), until - off));
    c.strand().Post([&c, &buf, d, want, &faults] { c.ReadSome(buf.data(), want, Once(d, faults)); });
    auto [e, n] = AwaitOnce(d, faults);
    if (e) break;
    for (size_t i = 0; i < n; i++)
      if (buf[i] != FlowByte(off + i, seed)) {
        ADD_FAILURE() << "byte " << off + i << " of flow " << seed << " is wrong";
        faults++;
        return off + i;
      }
    off += n;
    if (got) *got = off;
  }
  return off;
}

struct TLSRig {
  std::unique_ptr<tctest::tlscert::Certificate> cert;
  std::unique_ptr<mux::Listener> l;
  std::mutex pair_mu;
  TLSRig() {
    auto made = tctest::tlscert::Certificate::Make(
        {.common_name = "localhost", .alt_names = "DNS:localhost,IP:127.0.0.1", .days = 1});
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (!made.ok()) return;
    cert = std::move(*made);
    ::setenv("SSL_CERT_FILE", cert->CertFile().c_str(), 1);
    auto lr = mux::ListenTLS("127.0.0.1:0", cert->CertFile(), cert->KeyFile());
    EXPECT_TRUE(lr.ok()) << lr.error().Message();
    if (lr.ok()) l = std::move(*lr);
  }
  ~TLSRig() { ::unsetenv("SSL_CERT_FILE"); }
  // A connected pair, both ends letting their sends and reads run off the strand as a
  // session's do.
  std::pair<std::unique_ptr<mux::ByteConn>, std::unique_ptr<mux::ByteConn>> Pair() {
    // One dial at a time: the accept must return this dial's connection.
    std::lock_guard<std::mutex> g(pair_mu);
    auto acc = std::async(std::launch::async, [&] { return l->Accept(); });
    auto c = mux::DialTLS(l->Addr(), "localhost", 10 * core::Second);
    auto a = acc.get();
    EXPECT_TRUE(c.ok() && a.ok());
    if (!c.ok() || !a.ok()) return {};
    for (auto* conn : {c->get(), a->get()})
      OnStrand(*conn, [conn] {
        conn->AllowSendOffThread();
        return 0;
      });
    return {std::move(*c), std::move(*a)};
  }
};

// Large pushes both ways at once on many connections in turn, each closed from one side or
// both at a random point mid-flow, while one steady connection flows beside them: what came
// before the close is the flow's prefix, every callback runs once, the close completes, and
// no descriptor is lost or closed under another connection (the steady one would read
// another's bytes or fail).
TEST(TLS, OffThreadFlowsSurviveClosesAtAnyPoint) {
  TLSRig rig;
  ASSERT_TRUE(rig.l);
  std::atomic<int> faults{0};
  {
    // A first flow, so that what starts with it and stays is there before the count.
    // Named, not bound: the lambdas below take them (clang 14 lets no lambda take a binding).
    auto cs_pair = rig.Pair();
    auto& c = cs_pair.first;
    auto& s = cs_pair.second;
    ASSERT_TRUE(c && s);
    std::string big(8 << 20, 'w');
    auto wc = std::async(std::launch::async, [&] { return mux::WriteAll(*c, big, 10 * core::Second); });
    auto ws = std::async(std::launch::async, [&] { return mux::WriteAll(*s, big, 10 * core::Second); });
    std::string in(big.size(), '\0');
    ASSERT_FALSE(mux::ReadFull(*s, in.data(), in.size(), 10 * core::Second));
    ASSERT_FALSE(mux::ReadFull(*c, in.data(), in.size(), 10 * core::Second));
    ASSERT_FALSE(wc.get());
    ASSERT_FALSE(ws.get());
    mux::CloseConn(*c);
    mux::CloseConn(*s);
  }
  // The flow went through the threads that send and read beside the strand.
  bool pool = false;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      pool = pool || name == "tls-io";
    }
    ::closedir(d);
  }
  EXPECT_TRUE(pool) << "no sender or receiver thread ran";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string fds_were;
  const int fds_before = OpenSockets(&fds_were);
  std::atomic<bool> steady_stop{false};
  auto scss_pair = rig.Pair();
  auto& sc = scss_pair.first;
  auto& ss = scss_pair.second;
  ASSERT_TRUE(sc && ss);
  std::atomic<uint64_t> steady_got_c{0}, steady_got_s{0};
  std::thread sw1([&] { WriteFlow(*sc, 11, 3 << 20, steady_stop, faults); });
  std::thread sw2([&] { WriteFlow(*ss, 12, 5 << 20, steady_stop, faults); });
  std::thread sr1([&] { ReadFlow(*ss, 11, faults, UINT64_MAX, &steady_got_s); });
  std::thread sr2([&] { ReadFlow(*sc, 12, faults, UINT64_MAX, &steady_got_c); });

  // Lanes side by side: sockets open while others close, so a number closed too early would
  // name a live connection's socket.
  constexpr int kLanes = 4, kRounds = 50;
  auto lane = [&](int id) {
    std::mt19937 rng(7 + id);
    for (int round = 0; round < kRounds && faults == 0; round++) {
      auto cs_pair = rig.Pair();
      auto& c = cs_pair.first;
      auto& s = cs_pair.second;
      ASSERT_TRUE(c && s);
      std::atomic<bool> stop{false};
      const uint64_t seed_c = 1000 + 2 * (id * kRounds + round), seed_s = seed_c + 1;
      std::atomic<uint64_t> got_s{0}, got_c{0};
      // Several MiB a write: a push seals many batches, so a sender thread sends them; the
      // reads fill their buffers, so a receiver thread reads ahead.
      std::thread wc([&] { WriteFlow(*c, seed_c, (2 + round % 5) << 20, stop, faults); });
      std::thread ws([&] { WriteFlow(*s, seed_s, (3 + round % 4) << 20, stop, faults); });
      std::thread rs([&] { ReadFlow(*s, seed_c, faults, UINT64_MAX, &got_s); });
      std::thread rc([&] { ReadFlow(*c, seed_s, faults, UINT64_MAX, &got_c); });
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
      const int how = static_cast<int>(rng() % 4);
      auto close_timed = [&](mux::ByteConn& conn) {
        auto d = std::make_shared<OnceDone>();
        conn.strand().Post([&conn, d, &faults] {
          conn.Close();
          Once(d, faults)(nullptr, 0);
        });
        (void)AwaitOnce(d, faults);
      };
      if (how == 0) {
        close_timed(*c);
      } else if (how == 1) {
        close_timed(*s);
      } else if (how == 2) {
        std::thread other([&] { close_timed(*s); });
        close_timed(*c);
        other.join();
      } else {
        // The writers stop taking new writes, then the server goes with reads outstanding.
        stop = true;
        close_timed(*s);
      }
      stop = true;
      // The side left open sees the end or a fault on its own; then it closes too.
      if (how == 0) {
        rs.join();
        close_timed(*s);
      } else if (how == 1) {
        rc.join();
        close_timed(*c);
      } else {
        close_timed(*c);
        close_timed(*s);
      }
      for (auto* t : {&wc, &ws, &rs, &rc})
        if (t->joinable()) t->join();
      c.reset();
      s.reset();
    }
  };
  std::vector<std::thread> lanes;
  for (int id = 0; id < kLanes; id++) lanes.emplace_back(lane, id);
  for (auto& t : lanes) t.join();

  // The steady connection moved on throughout, and still does both ways: each direction's
  // next read comes. Between two, a writer fills its next piece of MiBs byte by byte, which
  // a loaded machine (or a sanitizer) stretches to a good part of a second; the bound is for
  // a stall only.
  const uint64_t mid_c = steady_got_c, mid_s = steady_got_s;
  for (int i = 0; i < 2000 && (steady_got_c <= mid_c || steady_got_s <= mid_s); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(steady_got_c.load(), mid_c) << "the steady connection's client end read nothing more";
  EXPECT_GT(steady_got_s.load(), mid_s) << "the steady connection's server end read nothing more";
  EXPECT_GT(mid_c, uint64_t{0});
  EXPECT_EQ(faults.load(), 0);
  steady_stop = true;
  mux::CloseConn(*sc);
  mux::CloseConn(*ss);
  for (auto* t : {&sw1, &sw2, &sr1, &sr2}) t->join();
  sc.reset();
  ss.reset();
  // A deferred close runs from the strand once the sender or receiver thread is out.
  int fds = OpenSockets();
  for (int i = 0; i < 500 && fds != fds_before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fds = OpenSockets();
  }
  std::string fds_are;
  fds = OpenSockets(&fds_are);
  EXPECT_EQ(fds, fds_before) << "before: " << fds_were << "\nafter: " << fds_are;
  EXPECT_EQ(faults.load(), 0);
}

// A peer that stops reading mid-flow: the writer waits (what is sealed and not at the socket
// stays bounded), and once the peer reads again every byte comes in order.
TEST(TLS, OffThreadSendsWaitForASlowPeer) {
  TLSRig rig;
  ASSERT_TRUE(rig.l);
  auto cs_pair = rig.Pair();
  auto& c = cs_pair.first;
  auto& s = cs_pair.second;
  ASSERT_TRUE(c && s);
  std::atomic<int> faults{0};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> written{0}, got{0};
  constexpr uint64_t kTotal = 128ull << 20;
  std::thread w([&] {
    // Stops by itself once kTotal is out.
    uint64_t off = 0;
    std::string piece(8 << 20, '\0');
    while (off < kTotal && !stop) {
      for (size_t i = 0; i < piece.size(); i++) piece[i] = FlowByte(off + i, 5);
      auto d = std::make_shared<OnceDone>();
      c->strand().Post([&, d] { c->Write({piece}, Once(d, faults)); });
      auto [e, n] = AwaitOnce(d, faults);
      if (e) break;
      off += piece.size();
      written = off;
    }
  });
  // Read a part, then stop reading.
  EXPECT_EQ(ReadFlow(*s, 5, faults, 20 << 20, &got), uint64_t{20 << 20});
  // The writer stalls once the sockets' buffers (which the kernel grows as the flow goes)
  // and the queues are full.
  uint64_t w1 = written;
  for (int i = 0; i < 40; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (written.load() == w1) break;
    w1 = written;
  }
  EXPECT_EQ(written.load(), w1) << "the writer never stalled";
  RecordProperty("written_while_stalled_mib", std::to_string(w1 >> 20));
  // Ahead of the reader it holds no more than a write, the queues and the sockets' buffers.
  EXPECT_LE(written.load(), uint64_t{(20 + 56)} << 20) << "the writer ran on with nobody reading";
  EXPECT_TRUE(OnStrand(*c, [&] { return c->HoldsUnsent(); }));
  // Reading again, the rest comes whole.
  uint64_t rest = 0;
  {
    // ReadFlow starts at offset 0: read the remainder with the offset carried.
    std::string buf(1 << 20, '\0');
    uint64_t off = 20 << 20;
    while (off < kTotal) {
      auto d = std::make_shared<OnceDone>();
      s->strand().Post(
          [&, d] { s->ReadSome(buf.data(), std::min<uint64_t>(buf.size(), kTotal - off), Once(d, faults)); });
      auto [e, n] = AwaitOnce(d, faults);
      ASSERT_FALSE(e) << e.Message() << " at " << off;
      for (size_t i = 0; i < n; i++) ASSERT_EQ(buf[i], FlowByte(off + i, 5)) << "byte " << off + i;
      off += n;
    }
    rest = off;
  }
  EXPECT_EQ(rest, kTotal);
  w.join();
  EXPECT_EQ(written.load(), kTotal);
  EXPECT_EQ(faults.load(), 0);
  mux::CloseConn(*c);
  mux::CloseConn(*s);
}

// A write whose callback said it is done, then a close at once: the peer gets every byte of
// it, as it does from a plain socket's close, also when a sender thread sent its tail.
TEST(TLS, WhatAWriteTookIsOutBeforeTheClose) {
  TLSRig rig;
  ASSERT_TRUE(rig.l);
  int lost_rounds = 0;
  uint64_t worst = UINT64_MAX;
  for (int round = 0; round < 10; round++) {
    auto cs_pair = rig.Pair();
    auto& c = cs_pair.first;
    auto& s = cs_pair.second;
    ASSERT_TRUE(c && s);
    // The client reads what the server sent after the handshake: a close with unread bytes
    // resets the connection.
    char one;
    ASSERT_FALSE(mux::WriteAll(*s, "!", 10 * core::Second));
    ASSERT_FALSE(mux::ReadFull(*c, &one, 1, 10 * core::Second));
    constexpr size_t kSize = 8 << 20;
    std::string data(kSize, '\0');
    for (size_t i = 0; i < kSize; i++) data[i] = FlowByte(i, 9);
    auto reader = std::async(std::launch::async, [&] {
      std::string buf(64 << 10, '\0');
      uint64_t off = 0;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        auto n = mux::ReadSome(*s, buf.data(), buf.size(), 10 * core::Second);
        if (!n.ok()) break;
        for (size_t i = 0; i < *n; i++)
          if (buf[i] != FlowByte(off + i, 9)) return off + i;
        off += *n;
      }
      return off;
    });
    ASSERT_FALSE(mux::WriteAll(*c, data, 30 * core::Second));
    mux::CloseConn(*c);
    uint64_t got = reader.get();
    if (got != kSize) lost_rounds++;
    worst = std::min(worst, got);
    mux::CloseConn(*s);
  }
  EXPECT_EQ(lost_rounds, 0) << "least received " << worst << " of " << (8 << 20);
}

// A dial without a thread: its outcome comes on the new connection's strand, on the loop of
// the strand it was asked beside, whether a connection or the dial's error.
TEST(DialTCP, WithoutAThread) {
  auto l = *mux::ListenTCP("127.0.0.1:0");
  auto near = mux::NewStrand();
  struct Outcome {
    core::Result<std::unique_ptr<mux::ByteConn>> r = core::errors::New("none");
    bool on_strand = false;
  };
  auto dial = [&](const std::string& addr, core::Duration limit) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto f = p->get_future();
    mux::AsyncDialTCPBeside(*near, addr, limit, [p](core::Result<std::unique_ptr<mux::ByteConn>> r) {
      Outcome o;
      o.on_strand = r.ok() && (*r)->strand().InThisThread();
      o.r = std::move(r);
      p->set_value(std::move(o));
    });
    return f;
  };
  auto accepted = std::async(std::launch::async, [&] { return l->Accept(); });
  auto good = dial(l->Addr(), 5 * core::Second);
  ASSERT_EQ(good.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto o = good.get();
  ASSERT_TRUE(o.r.ok()) << o.r.error().Message();
  EXPECT_TRUE(o.on_strand);
  EXPECT_EQ((*o.r)->RemoteAddr(), l->Addr());
  ASSERT_TRUE(accepted.get().ok());
  auto bad = dial("no-such-host.invalid:80", 5 * core::Second);
  ASSERT_EQ(bad.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto b = bad.get();
  ASSERT_FALSE(b.r.ok());
  EXPECT_NE(b.r.error().Message().find("dial tcp no-such-host.invalid:80"), std::string::npos);
}

// A peer that never completes the handshake: a listener whose backlog is full drops
// further SYNs, so only the dialer's own limit ends the wait.
TEST(DialTCP, HonoursItsTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Fill the backlog with connections nobody accepts.
  std::vector<std::unique_ptr<mux::ByteConn>> held;
  core::Error last;
  for (int i = 0; i < 8; i++) {
    auto c = mux::DialTCP(addr, 300 * core::Millisecond);
    if (!c.ok()) {
      last = c.error();
      break;
    }
    held.push_back(std::move(*c));
  }
  ASSERT_TRUE(last) << "the backlog never filled";
  EXPECT_TRUE(core::errors::Is(last, net::ErrTimeout)) << last.Message();
  EXPECT_NE(last.Message().find("dial tcp " + addr), std::string::npos) << last.Message();
  // An address that does not resolve fails by itself, within the limit.
  auto bad = mux::DialTCP("no-such-host.invalid:80", 5 * core::Second);
  EXPECT_FALSE(bad.ok());
  ::close(fd);
}

}  // namespace
