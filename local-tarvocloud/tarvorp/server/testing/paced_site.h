#pragma once
// Test support: an installation whose replies come slowly, a piece on every tick of one ticker
// (200 ms), until the test lets them end. The installation runs in the test's process, on the
// tunnel's own handler pool, so each reply's body is pulled by its server's loop as its pieces
// come: the installation holds no thread while it streams, and the pool's count is the tunnel's.
// Included by tests only.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/tarvorp/server/testing/tunnel_fixture.h"
#include "platform/core/fmt.h"
#include "platform/core/scope_exit.h"
#include "platform/http/request.h"
#include "platform/http/shares.h"
#include "platform/io/io.h"
#include "platform/net/net.h"

namespace local_tarvocloud::tarvorp::server::testsupport {

// How a paced installation answers.
struct PacedOptions {
  // The reply's Content-Type; none when empty.
  std::string type = "application/grpc";
  // Each piece a gRPC message (flags, length, payload) naming its reply and its place; else
  // bytes that tell their offset.
  bool grpc = true;
  // Bytes given with the head, before the first tick (bytes that tell their offset).
  size_t first = 0;
  // The body's length, told in the head: the ticks give all of it but its last piece, which
  // comes when the test lets go; -1: none told, the body ends when the test lets go.
  int64_t length = -1;
  // What a tick gives of a body by length.
  size_t piece = 97;
};

class PacedSite {
 public:
  explicit PacedSite(PacedOptions o = {}) : o_(std::move(o)) {
    ticker_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock l(mu_);
      while (!stop.stop_requested()) {
        cv_.wait_for(l, std::chrono::milliseconds(200), [&] { return stop.stop_requested(); });
        if (stop.stop_requested()) return;
        for (auto& [path, reply] : replies_) Give(path, *reply, false);
      }
    });
  }
  ~PacedSite() {
    Release();
    {
      std::lock_guard l(mu_);
      ticker_.request_stop();
      cv_.notify_all();
    }
    ticker_ = {};
  }

  // The installation: every request is answered with a paced reply of its own, by its path.
  std::shared_ptr<http::Handler> Handler() {
    return http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
      auto reply = std::make_shared<Reply>();
      const std::string path = r.url.path;
      {
        std::lock_guard l(mu_);
        if (o_.first > 0) reply->data = Pattern(path, 0, o_.first);
        if (released_) Give(path, *reply, true);
        replies_[path] = reply;
      }
      if (!o_.type.empty()) w.Header().Set("Content-Type", o_.type);
      w.WriteHeader(200);
      std::unique_ptr<io::Reader> body = std::make_unique<Body>(reply);
      if (!w.PullFrom(body, o_.length)) ADD_FAILURE() << "the installation's server would not pull " << path;
    });
  }

  // Every reply ends: what is left of it goes, with its trailer.
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    for (auto& [path, reply] : replies_) Give(path, *reply, true);
  }

  // How many replies began.
  size_t Replies() {
    std::lock_guard l(mu_);
    return replies_.size();
  }
  // The fewest ticks that gave a reply a piece which its server then took, over n replies begun;
  // 0 when fewer began.
  int Taken(size_t n) {
    std::lock_guard l(mu_);
    if (replies_.size() < n) return 0;
    int fewest = -1;
    for (auto& [path, reply] : replies_) {
      std::lock_guard rl(reply->mu);
      const int taken = reply->read == reply->data.size() ? reply->ticks : reply->ticks - 1;
      if (fewest < 0 || taken < fewest) fewest = taken;
    }
    return fewest < 0 ? 0 : fewest;
  }
  // All that the reply to path gave, once it ended.
  std::string Sent(const std::string& path) {
    std::shared_ptr<Reply> reply;
    {
      std::lock_guard l(mu_);
      auto it = replies_.find(path);
      if (it == replies_.end()) return "<no reply to " + path + ">";
      reply = it->second;
    }
    std::lock_guard rl(reply->mu);
    return reply->ended ? reply->data : "<not ended>";
  }

 private:
  struct Reply {
    std::mutex mu;
    std::condition_variable cv;
    // What the installation gave so far, and what its server took of it.
    std::string data;
    size_t read = 0;
    int ticks = 0;
    bool ended = false;
    std::function<void()> wake;
  };

  // A body its server's loop pulls as the ticks give it.
  class Body final : public http::TrailingReader {
   public:
    explicit Body(std::shared_ptr<Reply> r) : r_(std::move(r)) {}
    core::Result<size_t> Read(char* p, size_t n) override {
      std::unique_lock l(r_->mu);
      r_->cv.wait(l, [&] { return r_->read < r_->data.size() || r_->ended; });
      return Take(p, n);
    }
    bool Wakes() override { return true; }
    core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
      std::lock_guard l(r_->mu);
      if (r_->read < r_->data.size() || r_->ended) return Take(p, n);
      r_->wake = std::move(wake);
      return io::ErrNotReady;
    }
    http::Header TakeTrailer() override {
      http::Header t;
      t.Set("Grpc-Status", "0");
      t.Set("Grpc-Message", "done");
      return t;
    }

   private:
    size_t Take(char* p, size_t n) {
      const size_t k = std::min(n, r_->data.size() - r_->read);
      std::memcpy(p, r_->data.data() + r_->read, k);
      r_->read += k;
      return k;
    }
    std::shared_ptr<Reply> r_;
  };

  static std::string Pattern(const std::string& path, size_t off, size_t n) {
    const size_t seed = std::hash<std::string>{}(path);
    std::string out(n, '\0');
    for (size_t i = 0; i < n; i++) out[i] = static_cast<char>(((off + i) * 131 + (off + i) / 251 + seed) & 0xff);
    return out;
  }

  // The next piece of reply (the rest of it, with its end, when last), its reader woken.
  void Give(const std::string& path, Reply& reply, bool last) {
    std::function<void()> wake;
    {
      std::lock_guard l(reply.mu);
      if (reply.ended) return;
      if (o_.length >= 0) {
        const size_t length = static_cast<size_t>(o_.length);
        const size_t have = reply.data.size();
        const size_t k = last ? length - have : (have + o_.piece < length ? o_.piece : 0);
        if (k == 0 && !last) return;
        reply.data += Pattern(path, have, k);
      } else if (o_.grpc) {
        const std::string msg = core::Sprintf("%s message %d", path, reply.ticks);
        const uint32_t len = static_cast<uint32_t>(msg.size());
        reply.data += std::string(1, '\0') + static_cast<char>(len >> 24) + static_cast<char>((len >> 16) & 0xff) +
                      static_cast<char>((len >> 8) & 0xff) + static_cast<char>(len & 0xff) + msg;
      } else {
        reply.data += Pattern(path, reply.data.size(), o_.piece);
      }
      reply.ticks++;
      reply.ended = last;
      wake = std::move(reply.wake);
      reply.wake = nullptr;
      reply.cv.notify_all();
    }
    if (wake) wake();
  }

  const PacedOptions o_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Reply>> replies_;
  bool released_ = false;
  std::jthread ticker_;
};

// A relay whose domain's second agent, 17_5, is a paced installation. The members go in reverse:
// the replies are let end first (the relay waits for them as it goes), and the site outlives the
// installation that serves from it.
struct PacedRelay {
  explicit PacedRelay(PacedOptions o = {}) : site(std::move(o)) {
    paced.site = site.Handler();
    r.AddSecondAgent(paced, "conn-paced");
  }
  PacedSite site;
  Relay r;
  Agent paced;
  core::ScopeExit<std::function<void()>> end_replies{[this] { site.Release(); }};
};

// HTTP/1.1 callers of paced replies, a connection a call, from the flood's outside clients (behind
// the loopback proxy), who read nothing of their replies until the test lets them end.
struct PacedCallers {
  // By the path the installation was asked.
  std::map<std::string, std::unique_ptr<net::Conn>> conns;

  // request(c, i): client c's call i, as the installation's path and the whole request (which
  // asks the server to close the connection after the reply). In rounds within each client's
  // share, a round once the installation began the last one's replies and no handler of theirs
  // runs: a reply pulled no longer counts as its client's request.
  void Send(const std::string& addr, PacedSite& site,
            const std::function<std::pair<std::string, std::string>(int c, int i)>& request) {
    auto& shares = http::ClientShares::Process();
    for (int sent = 0; sent < SilentFlood::kCalls; sent += SilentFlood::kRound) {
      for (int c = 0; c < SilentFlood::kClients; c++) {
        for (int i = sent; i < sent + SilentFlood::kRound; i++) {
          auto [path, text] = request(c, i);
          auto conn = net::Dial(addr, 5 * core::Second);
          ASSERT_TRUE(conn.ok()) << conn.error().Message();
          ASSERT_FALSE((*conn)->Write(text));
          conns[path] = std::move(*conn);
        }
      }
      const size_t begun = conns.size();
      auto settled = [&] {
        if (site.Replies() != begun) return false;
        for (int c = 0; c < SilentFlood::kClients; c++)
          if (shares.HandlersOf(SilentFlood::IP(c)) != 0) return false;
        return true;
      };
      // Settled twice in a row: a reply's head resumes its exchange on the pool a moment after the
      // installation began it, so one look can fall between the two.
      bool once = false, twice = false;
      for (int i = 0; i < 1000 && !twice; i++) {
        const bool now = settled();
        twice = once && now;
        once = now;
        if (!twice) core::SleepFor(20 * core::Millisecond);
      }
      if (twice) continue;
      std::string handlers;
      for (int c = 0; c < SilentFlood::kClients; c++)
        handlers += " " + std::to_string(shares.HandlersOf(SilentFlood::IP(c)));
      FAIL() << "replies begun: " << site.Replies() << " of " << begun
             << "; handlers still running, each client's:" << handlers;
    }
  }

  // Once the site let them end: each reply, read to its connection's end, is a 200 whose body is
  // what the installation sent, its head one that head_ok (when given) takes.
  void ExpectAsSent(PacedSite& site, const std::function<bool(const std::string& path, const std::string& head,
                                                              const std::string& sent)>& head_ok = nullptr) {
    for (auto& [path, conn] : conns) {
      SCOPED_TRACE(path);
      ASSERT_FALSE(conn->SetReadTimeout(20 * core::Second));
      std::string reply;
      char buf[16 << 10];
      for (;;) {
        auto n = conn->Read(buf, sizeof buf);
        ASSERT_TRUE(n.ok()) << n.error().Message();
        if (*n == 0) break;
        reply.append(buf, *n);
      }
      const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
      const std::string body = ReplyBody(reply);
      const std::string sent = site.Sent(path);
      EXPECT_EQ(body.size(), sent.size());
      EXPECT_TRUE(body == sent) << "the reply differs from what the installation sent";
      if (head_ok) {
        EXPECT_TRUE(head_ok(path, head, sent)) << head;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
};

// HTTP/1.1 calls to addr for the paced installation site, as request(c, i) says (PacedCallers::
// Send), more than the handler pool, whose callers read nothing of their replies until the site
// lets them end: none holds a thread of the pool while its reply streams, probe (a request from
// another client, which checks its own answer) is answered meanwhile, the process's threads stay
// as they were, and each reply arrives as the installation sent it, its head one head_ok takes.
inline void ExpectSlowRepliesHoldNoThread(
    PacedSite& site, const std::string& addr, const std::function<void()>& probe,
    const std::function<std::pair<std::string, std::string>(int c, int i)>& request,
    const std::function<bool(const std::string& path, const std::string& head, const std::string& sent)>& head_ok) {
  // What every exchange shares is started first (the pools' threads among them).
  probe();
  const size_t threads_before = ProcessThreads();
  const size_t calls = SilentFlood::kClients * SilentFlood::kCalls;
  ASSERT_GT(calls, http::HandlerThreadsMax());
  PacedCallers callers;
  callers.Send(addr, site, request);
  if (::testing::Test::HasFatalFailure()) return;
  // Every reply under way: a few pieces of each taken by the installation's server.
  int taken = 0;
  for (int i = 0; i < 500 && (taken = site.Taken(calls)) < 3; i++) core::SleepFor(20 * core::Millisecond);
  ASSERT_GE(taken, 3) << "replies begun: " << site.Replies() << " of " << calls;
  probe();
  ExpectThePoolAndThreadsAsBefore(threads_before);
  // And they still stream: another tick's pieces are taken.
  const int later = taken;
  for (int i = 0; i < 500 && (taken = site.Taken(calls)) == later; i++) core::SleepFor(20 * core::Millisecond);
  EXPECT_GT(taken, later) << "the replies stopped streaming";
  site.Release();
  callers.ExpectAsSent(site, head_ok);
}

}  // namespace local_tarvocloud::tarvorp::server::testsupport
