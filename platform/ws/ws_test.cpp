/*
 * Tests the WebSocket code at two levels. The FrameReader tests feed hand-built bytes straight
 * into the parser, in pieces of varying size, and compare the events that come out. The Websocket
 * tests run real connections against in-process servers, some through Dial or Client and some as
 * raw request text written to a socket. Frame, Head and MixedFrames build the input, ParseInPieces
 * drives the reader, and EchoServer is the far end where a test needs its own messages back.
 */
#include "platform/ws/ws.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/core/strings.h"
#include "platform/http/httptest/httptest.h"

namespace ws {
namespace {

// Echoes every message; the reply header names the second offered subprotocol.
std::unique_ptr<httptest::Server> EchoServer() {
  // The handler owns the connection for its whole life: it echoes until a read or a write fails,
  // and a close from the client shows up as a failed read.
  return std::make_unique<httptest::Server>([](http::ResponseWriter& w, http::Request& r) {
    http::Header reply;
    // Takes the first header value as a comma-separated list and picks its last entry: "one, two"
    // splits into "one" and " two", and the trim leaves "two". Without the trim the reply would
    // name a protocol with a leading space.
    if (const auto* p = r.header.Values("Sec-Websocket-Protocol"))
      reply.Set("Sec-Websocket-Protocol",
                std::string(core::strings::TrimSpace(core::strings::Split(p->front(), ",").back())));
    auto c = Upgrade(Upgrader{}, w, r, reply);
    if (!c.ok()) return;
    for (;;) {
      auto m = (*c)->ReadMessage();
      if (!m.ok()) return;
      if ((*c)->WriteMessage(m->first, m->second)) return;
    }
  });
}

// A frame as a peer of the given end sends it: a client's masked, its fin and opcode given.
std::string Frame(Role reader, int first_byte, std::string_view payload) {
  // The frame is encoded as the opposite end would send it, so masking is right for the reader
  // under test. Opcode 0 is a placeholder: the next line overwrites the first byte, which holds
  // just the fin bit, reserved bits and opcode, so length, mask and payload stay valid. For
  // example 0x01 opens a fragmented text message, 0x00 continues it and 0x80 ends it.
  auto f = *EncodeFrame(reader == Role::kServer ? Role::kClient : Role::kServer, 0, payload);
  f[0] = static_cast<char>(first_byte);
  return f;
}

// A masked frame head with the 7-bit length field and the extended length that follows
// it (none below 126), for lengths no payload is built for.
std::string Head(int first_byte, int len7, uint64_t len) {
  // The 0x80 in the second byte is the mask bit, needed because these heads are read in the server
  // role.
  std::string h{static_cast<char>(first_byte), static_cast<char>(0x80 | len7)};
  // The extended length goes out with the highest byte first: len7 126 with len 300 appends 0x01
  // 0x2c, and len7 127 appends eight bytes. Nothing forces len7 and len to agree, so the caller
  // has to pair them.
  int n = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  for (int i = n - 1; i >= 0; i--) h.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  // These four bytes are the mask key, so payload fed after the head is XORed with them by the
  // reader.
  return h + std::string("\x01\x02\x03\x04", 4);
}

// Everything the reader makes of bytes fed in pieces of the given size.
std::vector<FrameReader::Event> ParseInPieces(Role role, const std::string& bytes, size_t piece, size_t limit = 0) {
  // A limit of 0 stands for no limit, as the tests with huge claimed lengths rely on.
  FrameReader r(role, limit);
  std::vector<FrameReader::Event> out;
  // The bound is inclusive so that empty input still gets one feed; off equal to the size gives an
  // empty view, while a larger off would make substr throw. The piece size must not be 0, or the
  // loop would never advance.
  for (size_t off = 0; off <= bytes.size(); off += piece) {
    r.Feed(std::string_view(bytes).substr(off, piece));
    // One feed may complete several frames, so the reader is drained until it asks for more before
    // the next piece goes in.
    for (;;) {
      auto ev = r.Next();
      if (ev.kind == FrameReader::Event::Kind::kNeedMore) break;
      bool ended = ev.kind == FrameReader::Event::Kind::kEnd;
      out.push_back(std::move(ev));
      // An ended reader answers kEnd on each further call, so without this return the inner loop
      // would never finish.
      if (ended) return out;
    }
  }
  return out;
}

// A fragmented text message with an empty fragment and control frames between its pieces,
// a binary message of big, an empty text message, a close, and a message after the close.
std::string MixedFrames(Role role, const std::string& big) {
  // The text fragments are "hel", "", "lo " and "world", which join to "hello world". The ping and
  // the pong fall between them, as control frames may, and must not disturb the joining.
  return Frame(role, 0x01, "hel") + Frame(role, 0x00, "") + Frame(role, 0x89, "p1") + Frame(role, 0x00, "lo ") +
         Frame(role, 0x8a, "pong") + Frame(role, 0x80, "world") + Frame(role, 0x82, big) + Frame(role, 0x81, "") +
         Frame(role, 0x88, ClosePayload(1001, "bye")) + Frame(role, 0x81, "after the close");
}

// Ten frames give five events: the ping, the joined text, the binary message, the empty text and
// the end. The pong produces no event, and the text after the close is never reported. The ping
// comes first because it is complete before the message it interrupts.
TEST(FrameReader, FragmentsJoinedAndControlFramesBetweenThemAtAnyCut) {
  using Kind = FrameReader::Event::Kind;
  for (Role role : {Role::kServer, Role::kClient}) {
    // 70000 bytes do not fit a 16-bit length, so this frame uses the 64-bit form. The odd last
    // byte shows up a lost or misplaced tail.
    std::string big(70000, 'b');
    big[69999] = 'z';
    std::string in = MixedFrames(role, big);
    // Pieces of one byte cut at each possible place, inside heads, lengths and masks as well; the
    // last size feeds the stream in one go.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}, in.size()}) {
      SCOPED_TRACE(piece);
      auto evs = ParseInPieces(role, in, piece, 1 << 20);
      ASSERT_EQ(evs.size(), 5u);
      EXPECT_EQ(evs[0].kind, Kind::kPing);
      EXPECT_EQ(evs[0].data, "p1");
      EXPECT_EQ(evs[1].kind, Kind::kMessage);
      EXPECT_EQ(evs[1].type, MessageType::kText);
      EXPECT_EQ(evs[1].data, "hello world");
      EXPECT_EQ(evs[2].type, MessageType::kBinary);
      // Compared as a boolean so that a failure does not print 70000 bytes.
      EXPECT_TRUE(evs[2].data == big);
      EXPECT_EQ(evs[3].kind, Kind::kMessage);
      EXPECT_EQ(evs[3].type, MessageType::kText);
      EXPECT_EQ(evs[3].data, "");
      EXPECT_EQ(evs[4].kind, Kind::kEnd);
      EXPECT_EQ(evs[4].err.Message(), "websocket: close 1001 bye");
      EXPECT_EQ(evs[4].close_code, 1001);
    }
  }
}

// With pieces on, a message comes out as the bytes that arrived, marked first and last,
// however the frames were cut and whatever stood between them; joined they are the message.
TEST(FrameReader, PiecesAsTheyComeAtAnyCut) {
  using Kind = FrameReader::Event::Kind;
  for (Role role : {Role::kServer, Role::kClient}) {
    std::string big(70000, 'b');
    big[69999] = 'z';
    std::string in = MixedFrames(role, big);
    for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}, in.size()}) {
      SCOPED_TRACE(piece);
      FrameReader r(role, 16);  // the limit does not apply to pieces
      r.SetPieces(true);
      std::vector<std::pair<MessageType, std::string>> messages;
      // Collects the pieces of the message in progress; in_message tells whether one is open, and
      // so what the next piece's first flag must be.
      std::string open;
      std::vector<std::string> pings;
      bool in_message = false, ended = false;
      for (size_t off = 0; off < in.size() && !ended; off += piece) {
        r.Feed(std::string_view(in).substr(off, piece));
        for (;;) {
          auto ev = r.Next();
          if (ev.kind == Kind::kNeedMore) break;
          if (ev.kind == Kind::kEnd) {
            EXPECT_EQ(ev.close_code, 1001);
            ended = true;
            break;
          }
          if (ev.kind == Kind::kPing) {
            pings.push_back(ev.data);
            // A ping may arrive in the middle of a message, so it leaves open and in_message
            // alone.
            continue;
          }
          ASSERT_EQ(ev.kind, Kind::kPiece);
          EXPECT_LE(ev.data.size(), piece) << "a piece holds only what one feed brought";
          // The first flag must be set exactly when no message is open, which fails if a frame
          // boundary or a control frame restarts the message.
          EXPECT_EQ(ev.first, !in_message);
          open += ev.data;
          in_message = !ev.last;
          // The exchange hands over the joined text and leaves open empty for the next message.
          if (ev.last) messages.push_back({ev.type, std::exchange(open, {})});
        }
      }
      EXPECT_TRUE(ended);
      EXPECT_EQ(pings, std::vector<std::string>{"p1"});
      // The empty text counts as a message too, so it must yield a piece that is marked last
      // although it carries no bytes.
      ASSERT_EQ(messages.size(), 3u);
      EXPECT_EQ(messages[0], std::make_pair(MessageType::kText, std::string("hello world")));
      EXPECT_EQ(messages[1].first, MessageType::kBinary);
      EXPECT_TRUE(messages[1].second == big);
      EXPECT_EQ(messages[2], std::make_pair(MessageType::kText, std::string()));
    }
  }
}

// A frame that claims more than will ever come holds nothing ahead: what came goes out.
TEST(FrameReader, PiecesOfAHugeFrameComeOutAtOnce) {
  // The reader has no limit, so the claim of 2^40 bytes in the head below is accepted and the
  // frame stays unfinished for the whole test.
  FrameReader r(Role::kServer, 0);
  r.SetPieces(true);
  r.Feed(Head(0x82, 127, uint64_t{1} << 40));
  EXPECT_EQ(r.Next().kind, FrameReader::Event::Kind::kNeedMore);
  // The head's mask is 01 02 03 04; these bytes unmask to "abcd".
  r.Feed(std::string("\x60\x60\x60\x60", 4));
  // The first byte shows the unmasking: 0x60 ^ 0x01 is 0x61, an "a".
  auto ev = r.Next();
  ASSERT_EQ(ev.kind, FrameReader::Event::Kind::kPiece);
  EXPECT_EQ(ev.data, "abcd");
  EXPECT_TRUE(ev.first);
  // The frame has its fin bit set, yet the piece is not the last one: four of 2^40 bytes have
  // come. The last flag depends on the frame being complete as well as final.
  EXPECT_FALSE(ev.last);
  EXPECT_EQ(r.Next().kind, FrameReader::Event::Kind::kNeedMore);
}

// Each stream is fed a byte at a time and must finish with the given error text and close code.
TEST(FrameReader, FaultsEndReading) {
  // The expected close_code follows the kind of ending: 0 for bad framing, 1009 for a message over
  // the limit, 1002 for a malformed close payload or a code that may not be sent, 1000 for a close
  // without a code, and the peer's own code for a valid one. In the limit case the fragments hold
  // 5 and 3 bytes, 8 against a limit of 7, so the limit is on the joined message and not on a
  // single frame.
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    const char* err;
    int close_code;
  } cases[] = {
      {"reserved bits", Frame(Role::kServer, 0xc1, "x"), 0, "websocket: unexpected reserved bits", 0},
      {"unmasked to a server", *EncodeFrame(Role::kServer, kOpText, "x"), 0, "websocket: bad MASK", 0},
      {"masked to a client", *EncodeFrame(Role::kClient, kOpText, "x"), 0, "websocket: bad MASK", 0},
      {"over the limit", Frame(Role::kServer, 0x01, "12345") + Frame(Role::kServer, 0x80, "678"), 7,
       "websocket: read limit exceeded", 1009},
      {"long ping", Frame(Role::kServer, 0x89, std::string(126, 'p')), 0, "websocket: bad control frame", 0},
      {"fragmented ping", Frame(Role::kServer, 0x09, "p"), 0, "websocket: bad control frame", 0},
      {"message inside a message", Frame(Role::kServer, 0x01, "a") + Frame(Role::kServer, 0x81, "b"), 0,
       "websocket: data frame inside a fragmented message", 0},
      {"lone continuation", Frame(Role::kServer, 0x80, "a"), 0, "websocket: continuation without a message", 0},
      {"unknown opcode", Frame(Role::kServer, 0x83, "a"), 0, "websocket: unknown opcode 3", 0},
      {"close without a code", Frame(Role::kServer, 0x88, ""), 0, "websocket: close 1005 (no status)", 1000},
      {"length with the top bit", Head(0x82, 127, 0x8000000000000000ull), 0, "websocket: bad frame length", 0},
      {"long close", Frame(Role::kServer, 0x88, std::string(126, 'c')), 0, "websocket: bad control frame", 0},
      {"fragmented close", Frame(Role::kServer, 0x08, ClosePayload(1000)), 0, "websocket: bad control frame", 0},
      {"long pong", Frame(Role::kServer, 0x8a, std::string(200, 'p')), 0, "websocket: bad control frame", 0},
      {"control opcode unknown", Frame(Role::kServer, 0x8b, "a"), 0, "websocket: unknown opcode 11", 0},
      {"close of one byte", Frame(Role::kServer, 0x88, "\x03"), 0, "websocket: bad close frame", 1002},
      {"close code below the range", Frame(Role::kServer, 0x88, ClosePayload(999)), 0,
       "websocket: bad close code 999", 1002},
      {"close code never sent", Frame(Role::kServer, 0x88, ClosePayload(1005)), 0, "websocket: bad close code 1005",
       1002},
      {"close code of a lost connection", Frame(Role::kServer, 0x88, ClosePayload(1006, "x")), 0,
       "websocket: bad close code 1006", 1002},
      {"close code past the range", Frame(Role::kServer, 0x88, ClosePayload(5000)), 0,
       "websocket: bad close code 5000", 1002},
      {"close code of an application", Frame(Role::kServer, 0x88, ClosePayload(4000, "app")), 0,
       "websocket: close 4000 app", 4000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The role hangs on the case's name: renaming that case would read its masked frame as a
    // server, which accepts it, and the expected error would not come.
    Role role = std::string_view(c.name) == "masked to a client" ? Role::kClient : Role::kServer;
    auto evs = ParseInPieces(role, c.in, 1, c.limit);
    ASSERT_FALSE(evs.empty());
    // Just the final event is checked, since a stream may yield others before its fault.
    EXPECT_EQ(evs.back().kind, FrameReader::Event::Kind::kEnd);
    EXPECT_EQ(evs.back().err.Message(), c.err);
    EXPECT_EQ(evs.back().close_code, c.close_code);
  }
}

// A close ends reading for good: what followed it on the wire is never handed out, and
// the close is answered once.
TEST(FrameReader, NothingAfterTheEnd) {
  // Both ways of ending are covered: a valid close and a framing fault.
  for (std::string first : {Frame(Role::kServer, 0x88, ClosePayload(1000)), Frame(Role::kServer, 0xc1, "x")}) {
    FrameReader r(Role::kServer, 0);
    r.Feed(first + Frame(Role::kServer, 0x81, "after the close"));
    auto ev = r.Next();
    ASSERT_EQ(ev.kind, FrameReader::Event::Kind::kEnd);
    for (int i = 0; i < 2; i++) {
      auto again = r.Next();
      EXPECT_EQ(again.kind, FrameReader::Event::Kind::kEnd);
      EXPECT_EQ(again.err.Message(), ev.err.Message());
      // The error repeats on later calls but the close code drops to 0, so a caller that answers
      // whenever it sees a code answers once.
      EXPECT_EQ(again.close_code, 0);
    }
  }
}

// Mangled streams (bytes flipped, cut short, lengths rewritten) parse to the same events
// however they are cut, and never past their end.
TEST(FrameReader, MangledStreamsParseTheSameAtAnyCut) {
  std::string good = Frame(Role::kServer, 0x01, "frag") + Frame(Role::kServer, 0x89, "ping") +
                     Frame(Role::kServer, 0x80, std::string(300, 'x')) + Frame(Role::kServer, 0x82, "") +
                     Frame(Role::kServer, 0x88, ClosePayload(1000, "bye"));
  // The seed is fixed, so the 400 rounds mangle the same bytes on each run and a failing round
  // number can be reproduced. Adding or moving a call to next changes the rounds after it.
  uint64_t seed = 12345;
  // A linear congruential generator; the shift keeps its upper 31 bits, as the low bits of such a
  // generator repeat in short cycles.
  auto next = [&seed] { return (seed = seed * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
  for (int round = 0; round < 400; round++) {
    std::string in = good;
    // Flips one to three single bits, at positions that may coincide.
    for (int k = 1 + next() % 3; k > 0; k--) in[next() % in.size()] ^= static_cast<char>(1 << (next() % 8));
    // Every fifth round also cuts the stream short, possibly down to nothing.
    if (round % 5 == 0) in.resize(next() % in.size());
    SCOPED_TRACE(round);
    // The single-feed parse is the reference for the cut ones; what the events are does not matter
    // here, just that they agree. The + 1 keeps the piece size above 0 when the stream was cut to
    // nothing.
    auto whole = ParseInPieces(Role::kServer, in, in.size() + 1, 1 << 12);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}}) {
      auto cut = ParseInPieces(Role::kServer, in, piece, 1 << 12);
      ASSERT_EQ(cut.size(), whole.size()) << piece;
      for (size_t i = 0; i < cut.size(); i++) {
        EXPECT_EQ(cut[i].kind, whole[i].kind);
        EXPECT_EQ(cut[i].data, whole[i].data);
        EXPECT_EQ(cut[i].err.Message(), whole[i].err.Message());
        EXPECT_EQ(cut[i].close_code, whole[i].close_code);
      }
    }
  }
}

// The length field is the peer's word: a frame that claims far more than has come takes
// no room for it ahead, with or without a limit.
TEST(FrameReader, AClaimedLengthTakesNoRoomAhead) {
  // The sizes run from 64 MiB to 2^63 - 1, the largest length with its top bit clear. A reader
  // that sized a std::string for the last one ahead of the data could not succeed.
  for (uint64_t len : {uint64_t{64} << 20, uint64_t{1} << 40, (uint64_t{1} << 63) - 1}) {
    SCOPED_TRACE(len);
    FrameReader r(Role::kServer, 0);
    r.Feed(Head(0x82, 127, len) + "abc");
    EXPECT_EQ(r.Next().kind, FrameReader::Event::Kind::kNeedMore);
    r.Feed(std::string(100000, 'x'));
    EXPECT_EQ(r.Next().kind, FrameReader::Event::Kind::kNeedMore);
  }
}

// The message sizes reach each form of the length field: 5 bytes fit the 7-bit one, 200 need 16
// bits and 4 MiB need 64.
TEST(Websocket, EchoesWholeMessagesOfBothTypes) {
  auto srv = EchoServer();
  http::Header h;
  // The two offers are added as separate values, while EchoServer looks at the first value it
  // receives. Getting "two" back therefore shows that they travel as one comma-separated list.
  h.Add("Sec-WebSocket-Protocol", "one");
  h.Add("Sec-WebSocket-Protocol", "two");
  HandshakeReply reply;
  auto c = Dial("ws://" + srv->Addr() + "/echo?x=1", h, &reply);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(reply.status, 101);
  EXPECT_EQ((*c)->Subprotocol(), "two");
  std::string big(4 << 20, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating, so shifted or wrongly
  // unmasked data does not compare equal by chance.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  // The binary case with an embedded NUL gives its length explicitly, since the literal would
  // otherwise end at its first byte.
  struct Case {
    MessageType type;
    std::string data;
  } cases[] = {{MessageType::kText, "hello"},
               {MessageType::kBinary, std::string("\0\1\2", 3)},
               {MessageType::kText, ""},
               {MessageType::kBinary, std::string(200, 'x')},
               {MessageType::kBinary, big}};
  for (auto& m : cases) {
    ASSERT_FALSE((*c)->WriteMessage(m.type, m.data));
    auto got = (*c)->ReadMessage();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->first, m.type);
    EXPECT_EQ(got->second.size(), m.data.size());
    EXPECT_TRUE(got->second == m.data);
  }
  // The echo handler writes no close itself, so the close read below is the server connection's
  // own answer, and it reaches the client as a read error.
  ASSERT_FALSE((*c)->WriteClose(1000, ""));
  auto end = (*c)->ReadMessage();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Message(), "websocket: close 1000 (normal)");
}

// A reader and a writer at once on each end: nothing is lost or torn.
TEST(Websocket, OneReaderAndOneWriterAtOnce) {
  auto srv = EchoServer();
  auto c = Dial("ws://" + srv->Addr() + "/", {});
  ASSERT_TRUE(c.ok());
  constexpr int kN = 2000;
  // Declared after the server and the connection, the thread is joined before either is destroyed,
  // also when an assertion below returns early.
  std::jthread writer([&] {
    for (int i = 0; i < kN; i++) ASSERT_FALSE((*c)->WriteMessage(MessageType::kText, std::to_string(i)));
  });
  for (int i = 0; i < kN; i++) {
    auto m = (*c)->ReadMessage();
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->second, std::to_string(i));
  }
}

TEST(Websocket, AMessageOverTheLimitEndsReading) {
  auto srv = EchoServer();
  auto c = Dial("ws://" + srv->Addr() + "/", {});
  ASSERT_TRUE(c.ok());
  (*c)->SetReadLimit(1000);
  // The limit is inclusive: 1000 bytes pass and 1001 fail. It is set on the client alone, so the
  // server still echoes the longer message and the failure comes from the client's read.
  ASSERT_FALSE((*c)->WriteMessage(MessageType::kBinary, std::string(1000, 'a')));
  EXPECT_TRUE((*c)->ReadMessage().ok());
  ASSERT_FALSE((*c)->WriteMessage(MessageType::kBinary, std::string(1001, 'a')));
  auto m = (*c)->ReadMessage();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "websocket: read limit exceeded");
}

TEST(Websocket, UpgradeRefusals) {
  // The handler drops the result because Upgrade writes the refusal to the client by itself.
  httptest::Server srv([](http::ResponseWriter& w, http::Request& r) { (void)Upgrade(Upgrader{}, w, r, {}); });
  // A refused request differs from an acceptable one in the single point its case names, apart
  // from "no upgrade", which has none of the headers. The accepted one shows what must be
  // tolerated: Host and Origin that differ in letter case, Upgrade as one entry of a Connection
  // list, and "WebSocket" in mixed case.
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"not GET",
       "POST / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"no upgrade", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"old version",
       "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"foreign origin",
       "GET / HTTP/1.1\r\nHost: h\r\nOrigin: http://evil.example\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"same origin",
       "GET / HTTP/1.1\r\nHost: H\r\nOrigin: http://h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain socket is used so that the request goes out exactly as written in the case.
    auto conn = net::Dial(srv.Addr());
    ASSERT_TRUE(conn.ok());
    (void)(*conn)->SetReadTimeout(5 * core::Second);
    ASSERT_FALSE((*conn)->Write(c.request));
    std::string got;
    char buf[4096];
    // A read may return any part of the head, so bytes are gathered until the blank line; end of
    // stream, an error or the timeout set above ends the wait.
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test.
    EXPECT_EQ(got.rfind(c.status_line, 0), 0u) << got;
    if (std::string(c.status_line).find("101") == std::string::npos) {
      // Each refusal must also tell the client the supported version. The comparison is
      // case-sensitive, and the name is spelled differently here from the one in the 101 head
      // below.
      EXPECT_NE(got.find("Sec-Websocket-Version: 13\r\n"), std::string::npos) << got;
    } else {
      // The accept value of the RFC's own example key.
      EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << got;
    }
  }
}

// The reply's extra headers are written by hand into the 101 head: a value that would end
// a line early is refused before the connection is taken over.
TEST(Websocket, UpgradeRefusesReplyValuesThatSplitTheHead) {
  // The four values try CRLF, a bare LF, a bare CR and a NUL. The last needs an explicit length,
  // or the string would stop at the NUL.
  for (std::string bad : {std::string("s=1\r\nX-Injected: yes"), std::string("s=1\nX-Injected: yes"),
                          std::string("s=1\rX-Injected: yes"), std::string("s=1\0X-Injected: yes", 20)}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    // Atomic because the handler sets it on a server thread while the test thread reads it.
    std::atomic<bool> upgraded{false};
    httptest::Server srv([&](http::ResponseWriter& w, http::Request& r) {
      http::Header reply;
      reply.Set("Set-Cookie", bad);
      upgraded = Upgrade(Upgrader{}, w, r, reply).ok();
    });
    auto conn = net::Dial(srv.Addr());
    ASSERT_TRUE(conn.ok());
    (void)(*conn)->SetReadTimeout(5 * core::Second);
    ASSERT_FALSE((*conn)->Write("GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = (*conn)->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 500 ", 0), 0u) << got;
    // The value must not reach the client in any form, not even within the error reply.
    EXPECT_EQ(got.find("X-Injected"), std::string::npos) << got;
    EXPECT_FALSE(upgraded);
  }
}

// A failed dial still fills in the reply, so the caller can see the status and headers the server
// refused with.
TEST(Websocket, AServerThatDoesNotUpgradeIsABadHandshake) {
  httptest::Server srv([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("X-Why", "no");
    w.WriteHeader(403);
  });
  HandshakeReply reply;
  auto c = Dial("ws://" + srv.Addr() + "/", {}, &reply);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "websocket: bad handshake");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.header.Get("X-Why"), "no");
}

// A peer that takes the connection and never answers the handshake fails the dial in time;
// once the handshake is done the connection waits as long as its messages take.
TEST(Websocket, TheHandshakeHasATimeLimitAndOnlyTheHandshake) {
  auto l = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The peer accepts and then holds the connection open in silence. Closing it at once would give
  // the client an end of stream instead of the timeout under test.
  std::jthread silent([&] {
    auto c = (*l)->Accept();
    if (c.ok()) core::SleepFor(core::Second);
  });
  auto raw = net::Dial((*l)->Addr(), core::Second);
  ASSERT_TRUE(raw.ok());
  auto u = url::Parse("ws://" + (*l)->Addr() + "/");
  ASSERT_TRUE(u.ok());
  core::Time start = core::Now();
  auto c = Client(std::move(*raw), *u, {}, nullptr, 200 * core::Millisecond);
  ASSERT_FALSE(c.ok());
  // The error kind matters more than the elapsed time: the silent peer lets go after about a
  // second, so a client without a limit could also return within the bound below, though not with
  // ErrTimeout.
  EXPECT_TRUE(core::errors::Is(c.error(), net::ErrTimeout)) << c.error().Message();
  EXPECT_LT(core::Now().Sub(start), core::Second + 500 * core::Millisecond);

  httptest::Server late([](http::ResponseWriter& w, http::Request& r) {
    auto c = Upgrade(Upgrader{}, w, r, {});
    if (!c.ok()) return;
    // The pause must stay longer than the client's 100 ms handshake limit, so that a deadline left
    // on the connection would fail the client's read. The read after the write keeps the
    // connection open until the client is done.
    core::SleepFor(400 * core::Millisecond);
    (void)(*c)->WriteMessage(MessageType::kText, "late");
    (void)(*c)->ReadMessage();
  });
  auto conn = net::Dial(late.Addr(), core::Second);
  ASSERT_TRUE(conn.ok());
  auto lu = url::Parse("ws://" + late.Addr() + "/");
  ASSERT_TRUE(lu.ok());
  auto ws = Client(std::move(*conn), *lu, {}, nullptr, 100 * core::Millisecond);
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  auto m = (*ws)->ReadMessage();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->second, "late");
}

}  // namespace
}  // namespace ws
