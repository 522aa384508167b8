#pragma once
// Websocket connections (RFC 6455, version 13, no extensions) over any net::Conn: the
// client handshake, the server upgrade of an HTTP request, whole messages in and out. One
// task may read while another writes; control frames are answered inside ReadMessage.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/net/net.h"
#include "platform/url/url.h"

namespace ws {

enum class MessageType { kText = 1, kBinary = 2 };

// The peer's close frame ends reading: "websocket: close 1000 (normal)".
extern const core::Error ErrCloseSent;  // "websocket: close sent"

enum class Role { kClient, kServer };

// The frames of one side of a connection, parsed from its bytes as they come, for readers
// that are not blocked on the connection. role is this end's: a server's peer masks its
// frames, a client's does not.
class FrameReader {
 public:
  explicit FrameReader(Role role, size_t read_limit);
  void Feed(std::string_view bytes);
  // What the bytes fed so far give next; once it is kEnd, always kEnd.
  struct Event {
    enum class Kind {
      kNeedMore,  // feed more bytes
      kMessage,   // a whole message (fragments joined): type and data
      kPiece,     // with pieces on: the bytes of a message that came so far, type and data
      kPing,      // a ping to answer with a pong of data
      kEnd,       // reading ends with err; a close frame of close_code goes first when it is not 0
    };
    Kind kind = Kind::kNeedMore;
    MessageType type = MessageType::kBinary;
    std::string data;
    core::Error err;
    int close_code = 0;
    // Of a piece: the first of its message, the last of it.
    bool first = false, last = false;
  };
  Event Next();
  // Whole frames parsed so far, control frames included: what a peer that trickles bytes
  // does not advance.
  uint64_t Frames() const { return frames_; }
  void SetReadLimit(size_t n) { read_limit_ = n; }
  // Messages handed out in pieces as their bytes come (kPiece, never kMessage), so that
  // nothing of a message is held but what the last Feed brought; the read limit then
  // does not apply.
  void SetPieces(bool on) { pieces_ = on; }

 private:
  Role role_;
  size_t read_limit_;
  std::string buf_;
  size_t off_ = 0;
  bool in_frame_ = false, fin_ = false;
  int op_ = 0;
  bool masked_ = false;
  unsigned char key_[4] = {0, 0, 0, 0};
  uint64_t left_ = 0;
  size_t mask_pos_ = 0;
  int message_op_ = -1;
  std::string message_;
  core::Error ended_;
  bool pieces_ = false, piece_out_ = false;
  uint64_t frames_ = 0;
};

// One frame as this end sends it (a client's masked); fin false leaves its message open
// for continuation frames.
core::Result<std::string> EncodeFrame(Role role, int opcode, std::string_view payload, bool fin = true);
inline constexpr int kOpCont = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;
// The payload of a close frame with the code and no reason.
std::string ClosePayload(int code, std::string_view reason = {});

class Conn {
 public:
  using Role = ws::Role;
  // buffered: bytes already read from c past the handshake.
  Conn(std::unique_ptr<net::Conn> c, Role role, std::string buffered = {}, std::string subprotocol = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One whole message (fragments joined); pings are answered and a close frame is echoed
  // before the error that ends reading.
  core::Result<std::pair<MessageType, std::string>> ReadMessage();
  core::Error WriteMessage(MessageType type, std::string_view data);
  // A close frame with the code and reason (once), then nothing more is written.
  core::Error WriteClose(int code, std::string_view reason);
  // Ends the connection at once; wakes a blocked read.
  core::Error Close();
  const std::string& Subprotocol() const { return subprotocol_; }
  // A longer message ends reading ("websocket: read limit exceeded"); zero: no limit.
  void SetReadLimit(size_t n) {
    read_limit_ = n;
    if (reader_) reader_->SetReadLimit(n);
  }
  static constexpr size_t kDefaultReadLimit = 64 << 20;
  net::Conn& Underlying() { return *c_; }
  // Hands the connection over, with the bytes read from it and not parsed yet, to a
  // reader of its own; only before the first ReadMessage and WriteMessage.
  std::pair<std::unique_ptr<net::Conn>, std::string> Release();

 private:
  core::Error WriteFrame(int opcode, std::string_view payload);

  std::unique_ptr<net::Conn> c_;
  Role role_;
  std::string buffered_;
  std::string subprotocol_;
  size_t read_limit_ = kDefaultReadLimit;
  std::unique_ptr<FrameReader> reader_;
  core::Mutex write_mu_;  // one frame on the wire at a time
  bool close_sent_ TC_GUARDED_BY(write_mu_) = false;
};

// The handshake reply of a dial: status and headers even when the dial failed on it.
struct HandshakeReply {
  int status = 0;
  http::Header header;
};

// Limit of a dial's connect, and separately of its handshake.
inline constexpr core::Duration kHandshakeTimeout = 10 * core::Second;

// The client handshake over an open connection, for the ws URL u (its host and request
// URI) with the extra headers h. A reply other than a valid 101 is "websocket: bad
// handshake", with the reply filled in.
// The handshake must be over within limit.
core::Result<std::unique_ptr<Conn>> Client(std::unique_ptr<net::Conn> c, const url::URL& u, const http::Header& h,
                                           HandshakeReply* reply = nullptr, core::Duration limit = kHandshakeTimeout);
// Dials the URL's host over TCP (port 80 for "ws" when none is given), then Client.
core::Result<std::unique_ptr<Conn>> Dial(std::string_view rawurl, const http::Header& h,
                                         HandshakeReply* reply = nullptr);
// Dial with the connection made by connect (the address, the connect's limit).
using Connector =
    std::function<core::Result<std::unique_ptr<net::Conn>>(std::string_view address, core::Duration limit)>;
core::Result<std::unique_ptr<Conn>> DialWith(const Connector& connect, std::string_view rawurl, const http::Header& h,
                                             HandshakeReply* reply = nullptr);

struct Upgrader {
  // Null: a request without Origin passes, else the Origin's host must equal the request's
  // host (ASCII case aside).
  std::function<bool(const http::Request&)> CheckOrigin;
};

// Answers the upgrade and takes the connection over. A refusal is answered here (405 for a
// method other than GET, 400 for a bad handshake, 403 for a foreign origin, with
// "Sec-Websocket-Version: 13" and the status text) and returned as the error. reply holds
// extra headers of the 101 reply; its "Sec-Websocket-Protocol" is the chosen subprotocol.
core::Result<std::unique_ptr<Conn>> Upgrade(const Upgrader& u, http::ResponseWriter& w, http::Request& r,
                                            const http::Header& reply);

// The Sec-WebSocket-Accept value that answers a handshake's key.
std::string AcceptKey(std::string_view key);

// The same-origin rule of Upgrade.
bool SameOrigin(const http::Request& r);

}  // namespace ws
