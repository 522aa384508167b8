// HTTP/2 streams whose heads ask to continue: the server tells them to, holds their bodies
// whole as it does others', and starts their handlers once the bodies have come, so peers that
// trickle such bodies hold no thread of the handler pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "platform/http/clientaddr.h"
#include "platform/http/httptest/httptest.h"
#include "platform/http/shares.h"
#include "platform/http/testutil_test.h"
#include "platform/http2/http2.h"
#include "platform/io/io.h"
#include "testing/edge/h2.h"

namespace http2 {
namespace {

namespace h2 = tctest::edge::h2;

using http_testutil::BoundPool;

std::string Digest(std::string_view body) {
  return std::to_string(body.size()) + " " + std::to_string(std::hash<std::string_view>{}(body));
}

// Streams from clients a trusted proxy names (the test's peer is the proxy), so each counts
// against the pool: twice as many as it has threads ask to continue and trickle their bodies.
// Each is told to continue before its body comes; no handler starts while the bodies come, and
// another client's stream is answered at once; then every handler gets its body whole.
TEST(HTTP2Continue, BodiesAskingToContinueTrickledHoldNoPoolThread) {
  ASSERT_TRUE(http::ClientShares::Process().Trusted("127.0.0.1"));
  constexpr size_t kPool = 4;
  constexpr uint32_t kStreams = 8;
  constexpr size_t kPiece = 512;
  BoundPool pool(kPool);
  ASSERT_LE(http::HandlerThreads().Threads(), kPool);
  std::atomic<int> ran{0};
  httptest::Server s(NewH2CHandler(http::MakeHandler([&ran](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/probe") {
      (void)w.Write("probe done");
      return;
    }
    ran++;
    auto body = io::ReadAll(*r.body);
    (void)w.Write(body.ok() ? Digest(*body) : "error " + body.error().Message());
  })));
  auto p = h2::Peer::Dial(s.Addr());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto& peer = **p;
  ASSERT_TRUE(peer.Handshake().ok());
  std::map<uint32_t, std::string> sent;
  std::string opening;
  for (uint32_t i = 0; i < kStreams; i++) {
    const uint32_t id = 1 + 2 * i;
    const std::string fields = h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") +
                               h2::Literal(":path", "/up") + h2::Literal(":authority", "edge") +
                               h2::Literal("expect", "100-continue") +
                               h2::Literal("x-real-ip", "10.0.8." + std::to_string(i + 1));
    opening += h2::EncodeFrame(h2::kHeaders, h2::kEndHeaders, id, fields);
  }
  ASSERT_FALSE(peer.Send(opening));
  // A head on each stream before any of its body went: told to continue.
  std::set<uint32_t> told;
  auto heads = peer.Until(
      [&](const h2::Frame& f) {
        if (f.type == h2::kHeaders && !(f.flags & h2::kEndStream)) told.insert(f.stream);
        if (f.type == h2::kRstStream) ADD_FAILURE() << "stream " << f.stream << " reset, code " << f.ErrorCode();
        return told.size() == kStreams;
      },
      3 * core::Second);
  EXPECT_TRUE(heads.ok()) << told.size() << " of " << kStreams << " streams told to continue";
  std::string frames;
  for (uint32_t i = 0; i < kStreams; i++) {
    const uint32_t id = 1 + 2 * i;
    sent[id] = std::string(kPiece, static_cast<char>('a' + i));
    frames += h2::EncodeFrame(h2::kData, 0, id, sent[id]);
  }
  ASSERT_FALSE(peer.Send(frames));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Another client's stream while the bodies trickle.
  const uint32_t probe = 1 + 2 * kStreams;
  const core::Time asked = core::Now();
  ASSERT_FALSE(peer.SendHeaders(probe, h2::RequestFields("/probe") + h2::Literal("x-real-ip", "10.0.8.99")));
  std::string probe_got;
  auto answered = peer.Until(
      [&](const h2::Frame& f) {
        if (f.stream == probe && f.type == h2::kData) probe_got += f.payload;
        return f.stream == probe && ((f.flags & h2::kEndStream) || f.type == h2::kRstStream);
      },
      3 * core::Second);
  const double waited = core::Now().Sub(asked).Seconds();
  EXPECT_TRUE(answered.ok() && probe_got == "probe done") << "after " << waited << " s: " << probe_got;
  EXPECT_LT(waited, 1.0) << "the probe waited for a thread the trickling bodies held";
  EXPECT_EQ(ran.load(), 0) << "handlers started while their bodies came";
  frames.clear();
  for (uint32_t i = 0; i < kStreams; i++) {
    const uint32_t id = 1 + 2 * i;
    const std::string rest(kPiece, static_cast<char>('A' + i));
    sent[id] += rest;
    frames += h2::EncodeFrame(h2::kData, h2::kEndStream, id, rest);
  }
  ASSERT_FALSE(peer.Send(frames));
  std::map<uint32_t, std::string> got;
  std::set<uint32_t> ended;
  auto f = peer.Until(
      [&](const h2::Frame& f) {
        if (f.type == h2::kData) got[f.stream] += f.payload;
        if (f.type == h2::kRstStream) ADD_FAILURE() << "stream " << f.stream << " reset, code " << f.ErrorCode();
        if (((f.type == h2::kData && (f.flags & h2::kEndStream)) || f.type == h2::kRstStream) &&
            sent.contains(f.stream))
          ended.insert(f.stream);
        return ended.size() == kStreams;
      },
      20 * core::Second);
  ASSERT_TRUE(f.ok()) << f.error().Message() << " with " << ended.size() << " replies";
  for (auto& [id, body] : sent) EXPECT_EQ(got[id], Digest(body)) << "stream " << id;
  EXPECT_EQ(ran.load(), static_cast<int>(kStreams));
  peer.Close();
}

// A stream asking to continue whose route takes its body as it comes: its handler starts at once
// and sees no expectation (the server meets it, so nothing the handler relays to answers it
// again), and the peer is told to continue only once the handler reads the body; one answered
// without a read is never told to.
TEST(HTTP2Continue, AStreamedBodyIsToldToContinueAtItsFirstRead) {
  std::atomic<int> expectations{0};
  std::promise<void> started, refused;
  std::promise<void> release;
  auto go = release.get_future().share();
  httptest::Server s(
      NewH2CHandler(http::StreamingBodies(http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
        if (r.header.Has("Expect")) expectations++;
        if (r.url.path == "/refuse") {
          w.WriteHeader(403);
          refused.set_value();
          return;
        }
        started.set_value();
        go.wait();
        auto body = io::ReadAll(*r.body);
        (void)w.Write(body.ok() ? Digest(*body) : "error " + body.error().Message());
      }))));
  auto p = h2::Peer::Dial(s.Addr());
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto& peer = **p;
  ASSERT_TRUE(peer.Handshake().ok());
  auto head = [](std::string_view path) {
    return h2::Literal(":method", "POST") + h2::Literal(":scheme", "http") + h2::Literal(":path", path) +
           h2::Literal(":authority", "edge") + h2::Literal("expect", "100-continue");
  };

  // Answered without a read: its reply's head is the first and the last.
  ASSERT_FALSE(peer.SendHeaders(1, head("/refuse"), false));
  auto first =
      peer.Until([](const h2::Frame& f) { return f.stream == 1 && f.type == h2::kHeaders; }, 10 * core::Second);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(first->flags & h2::kEndStream) << "told to continue a body its handler never read";
  refused.get_future().wait();

  ASSERT_FALSE(peer.SendHeaders(3, head("/up"), false));
  started.get_future().wait();
  // The handler runs and has not read: nothing was said on its stream before the server answers
  // a PING sent now.
  ASSERT_FALSE(peer.SendFrame(h2::kPing, 0, 0, std::string(8, 'p')));
  auto pong = peer.Until(
      [](const h2::Frame& f) {
        if (f.stream == 3) ADD_FAILURE() << "frame of type " << int(f.type) << " before the handler read the body";
        return f.type == h2::kPing && (f.flags & h2::kAck);
      },
      10 * core::Second);
  ASSERT_TRUE(pong.ok()) << pong.error().Message();
  release.set_value();
  auto told = peer.Until([](const h2::Frame& f) { return f.stream == 3; }, 10 * core::Second);
  ASSERT_TRUE(told.ok()) << told.error().Message();
  EXPECT_EQ(told->type, h2::kHeaders);
  EXPECT_FALSE(told->flags & h2::kEndStream) << "the stream ended before its body was sent";
  const std::string body(3000, 'b');
  ASSERT_FALSE(peer.SendFrame(h2::kData, h2::kEndStream, 3, body));
  std::string got;
  auto end = peer.Until(
      [&](const h2::Frame& f) {
        if (f.stream == 3 && f.type == h2::kData) got += f.payload;
        return f.stream == 3 && ((f.flags & h2::kEndStream) || f.type == h2::kRstStream);
      },
      10 * core::Second);
  ASSERT_TRUE(end.ok()) << end.error().Message();
  EXPECT_EQ(got, Digest(body));
  EXPECT_EQ(expectations.load(), 0) << "a handler saw the expectation the server meets";
  peer.Close();
}

}  // namespace
}  // namespace http2
