#pragma once
// Hostile HTTP/2 clients that speak frames by hand: connections that send the client's
// preface and nothing more, header blocks that decode to far more than they weigh, more
// streams than a server allows. No HTTP/2 library stands between the test and the wire, so
// a peer can break every rule a library would keep for it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/net/net.h"

namespace tctest::edge::h2 {

inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : uint8_t {
  kData = 0,
  kHeaders = 1,
  kRstStream = 3,
  kSettings = 4,
  kPing = 6,
  kGoAway = 7,
  kWindowUpdate = 8,
  kContinuation = 9
};
inline constexpr uint8_t kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4;
// Error codes of RST_STREAM and GOAWAY.
inline constexpr uint32_t kNoError = 0, kProtocolError = 1, kInternalError = 2, kRefusedStream = 7, kCancel = 8,
                          kEnhanceYourCalm = 11;
// Settings.
inline constexpr uint16_t kMaxConcurrentStreams = 3, kMaxHeaderListSize = 6;

struct Frame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
  // RST_STREAM's or GOAWAY's error code.
  uint32_t ErrorCode() const;
  // A SETTINGS frame's value of id, when it holds one.
  std::optional<uint32_t> Setting(uint16_t id) const;
};

std::string EncodeFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);

// Header fields in HPACK, names and values as they stand (no Huffman coding).
std::string Literal(std::string_view name, std::string_view value);         // not indexed
std::string LiteralIndexed(std::string_view name, std::string_view value);  // enters the table
std::string Indexed(uint32_t index);                                        // a field of the table
// Whether a HEADERS frame's block opens with :status as a literal of these digits, its name an
// index of the static table: as an encoder writes a status outside that table the first time
// its connection sends one (three digits, whose Huffman code is no shorter).
bool HasLiteralStatus(const Frame& f, std::string_view status);
// The first field entered into the dynamic table.
inline constexpr uint32_t kFirstDynamic = 62;
// A GET of path: method, scheme, path and authority.
std::string RequestFields(std::string_view path, std::string_view authority = "edge");

// One client connection.
class Peer {
 public:
  // Connects within limit; with settings, the preface and an empty SETTINGS go out at once.
  static core::Result<std::unique_ptr<Peer>> Dial(const std::string& address, bool settings = true,
                                                  core::Duration limit = 10 * core::Second);
  // A peer on a connection made elsewhere (TLS, say); read holds what was read of it already.
  static core::Result<std::unique_ptr<Peer>> Over(std::unique_ptr<net::Conn> conn, std::string read = "",
                                                  bool settings = true, core::Duration limit = 10 * core::Second);
  // Connects and asks to upgrade from HTTP/1.1 with a GET of path: the request becomes stream 1,
  // whose reply comes after the server's SETTINGS. The preface and an empty SETTINGS go out once
  // the switch was answered.
  static core::Result<std::unique_ptr<Peer>> Upgrade(const std::string& address, std::string_view path,
                                                     core::Duration limit = 10 * core::Second);
  core::Error Send(std::string_view bytes);
  core::Error SendFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
  // A request head on stream in one HEADERS frame.
  core::Error SendHeaders(uint32_t stream, std::string_view block, bool end_stream = true);
  // The next frame, within limit; an error when the connection ended or nothing came.
  core::Result<Frame> Next(core::Duration limit);
  // Frames until match takes one (returned), within limit. The server's SETTINGS are acknowledged
  // and its PINGs answered on the way.
  core::Result<Frame> Until(const std::function<bool(const Frame&)>& match, core::Duration limit);
  // Reads the server's SETTINGS (returned) and acknowledges them.
  core::Result<Frame> Handshake(core::Duration limit = 10 * core::Second);
  void Close();

 private:
  std::unique_ptr<net::Conn> conn_;
  std::string in_;
};

// What the server still sent on stream, and any GOAWAY, by the time it answered a PING sent now
// (the frames before the answer, in order): what follows a stream's end from the server's side.
core::Result<std::vector<Frame>> FramesBeforePong(Peer& p, uint32_t stream, core::Duration limit = 10 * core::Second);

// Connections that sent the client's preface and nothing more: no SETTINGS, no reading.
class PrefaceOnly {
 public:
  // n connections to address, opened evenly over the given time; fails when one cannot be made.
  static core::Result<std::unique_ptr<PrefaceOnly>> Open(const std::string& address, int n,
                                                         core::Duration over = 5 * core::Second);
  size_t size() const { return conns_.size(); }
  // How many the server has closed by now (each is looked at without waiting).
  size_t Closed();

 private:
  std::vector<std::unique_ptr<net::Conn>> conns_;
};

// Header blocks of one frame each that decode to about `decoded` bytes: one large field enters
// the dynamic table, then the block names it again and again (a byte each).
struct HeaderFlood {
  // What the server answered each flooded stream: the RST_STREAM code, or 0 for a reply.
  std::vector<uint32_t> codes;
  // A plain request on the same connection afterwards was answered.
  bool served_after = false;
  core::Error err;
};
HeaderFlood FloodHeaders(const std::string& address, int streams, std::string_view path,
                         core::Duration limit = 30 * core::Second);

}  // namespace tctest::edge::h2
