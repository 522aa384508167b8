#include "platform/ws/ws.h"

#include <cstring>

#include "platform/core/lines.h"
#include "platform/core/mutex.h"
#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"
#include "platform/http/header_check.h"

namespace ws {

const core::Error ErrCloseSent = core::errors::New("websocket: close sent");

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kReadChunk = 32 * 1024;
constexpr size_t kMaxHead = 64 * 1024;
// Room taken ahead for a message is what its length field claims only up to this: the
// field is the peer's word, the bytes are not there yet.
constexpr uint64_t kMaxReserveAhead = 1 << 20;

bool TokenListHas(const http::Header& h, std::string_view name, std::string_view token) {
  const auto* vs = h.Values(name);
  if (!vs) return false;
  for (const auto& v : *vs)
    for (auto part : core::strings::Split(v, ","))
      if (core::strings::EqualFold(core::strings::TrimSpace(part), token)) return true;
  return false;
}

core::Error ProtocolError(std::string_view what) { return core::Errorf("websocket: %s", what); }

std::string CloseText(int code) {
  switch (code) {
    case 1000:
      return "(normal)";
    case 1001:
      return "(going away)";
    case 1005:
      return "(no status)";
    case 1006:
      return "(abnormal closure)";
    default:
      return "";
  }
}

// The codes a close frame may carry on the wire.
bool SendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

}  // namespace

FrameReader::FrameReader(Role role, size_t read_limit) : role_(role), read_limit_(read_limit) {}

void FrameReader::Feed(std::string_view bytes) {
  if (off_ == buf_.size()) {
    // All parsed: the room a burst took is let go rather than kept by a quiet connection.
    if (buf_.capacity() > (64 << 10) && bytes.size() < buf_.capacity() / 4)
      std::string().swap(buf_);
    else
      buf_.clear();
    off_ = 0;
  } else if (off_ > 0 && off_ >= buf_.size() / 2) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  buf_.append(bytes);
}

FrameReader::Event FrameReader::Next() {
  using Kind = Event::Kind;
  auto end = [this](core::Error e, int close_code = 0) {
    ended_ = e;
    Event ev;
    ev.kind = Kind::kEnd;
    ev.err = std::move(e);
    ev.close_code = close_code;
    return ev;
  };
  // Nothing after the end counts, whatever followed it on the wire; its close went once.
  if (ended_) return end(ended_);
  for (;;) {
    const auto* in = reinterpret_cast<const unsigned char*>(buf_.data()) + off_;
    size_t avail = buf_.size() - off_;
    if (!in_frame_) {
      if (avail < 2) return {};
      fin_ = in[0] & 0x80;
      op_ = in[0] & 0x0f;
      if (in[0] & 0x70) return end(ProtocolError("unexpected reserved bits"));
      masked_ = in[1] & 0x80;
      if (masked_ != (role_ == Role::kServer)) return end(ProtocolError("bad MASK"));
      uint64_t len = in[1] & 0x7f;
      size_t head = 2;
      if (len == 126 || len == 127) {
        size_t n = len == 126 ? 2 : 8;
        if (avail < 2 + n) return {};
        len = 0;
        for (size_t i = 0; i < n; i++) len = (len << 8) | in[2 + i];
        if (len >> 63) return end(ProtocolError("bad frame length"));
        head += n;
      }
      bool control = op_ >= 8;
      // A peer does not get to make this end hold an unbounded message.
      if (!control && !pieces_ && read_limit_ && message_.size() + len > read_limit_)
        return end(core::errors::New("websocket: read limit exceeded"), 1009);
      if (control && (len > 125 || !fin_)) return end(ProtocolError("bad control frame"));
      if (masked_) head += 4;
      // A control frame is taken whole; a data frame's payload as it comes.
      if (avail < head + (control ? len : 0)) return {};
      if (masked_) std::memcpy(key_, in + head - 4, 4);
      if (op_ == kOpText || op_ == kOpBinary) {
        if (message_op_ != -1) return end(ProtocolError("data frame inside a fragmented message"));
        message_op_ = op_;
        message_.clear();
        if (!pieces_) message_.reserve(std::min(len, kMaxReserveAhead));
      } else if (op_ == kOpCont) {
        if (message_op_ == -1) return end(ProtocolError("continuation without a message"));
        if (!pieces_) message_.reserve(message_.size() + std::min(len, kMaxReserveAhead));
      } else if (op_ != kOpClose && op_ != kOpPing && op_ != kOpPong) {
        return end(ProtocolError(core::Sprintf("unknown opcode %d", op_)));
      }
      off_ += head;
      in += head;
      avail -= head;
      in_frame_ = true;
      left_ = len;
      mask_pos_ = 0;
    }
    size_t k = static_cast<size_t>(std::min<uint64_t>(left_, avail));
    if (op_ >= 8) {
      std::string payload(reinterpret_cast<const char*>(in), k);
      if (masked_)
        for (size_t i = 0; i < k; i++) payload[i] ^= key_[i % 4];
      off_ += k;
      in_frame_ = false;
      frames_++;
      if (op_ == kOpPong) continue;
      if (op_ == kOpPing) {
        Event ev;
        ev.kind = Kind::kPing;
        ev.data = std::move(payload);
        return ev;
      }
      // A lone byte is no code, and a code that may not be sent is not echoed back.
      if (payload.size() == 1) return end(ProtocolError("bad close frame"), 1002);
      int code = payload.size() >= 2
                     ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                     : 1005;
      if (payload.size() >= 2 && !SendableCloseCode(code))
        return end(ProtocolError(core::Sprintf("bad close code %d", code)), 1002);
      std::string reason = payload.size() > 2 ? payload.substr(2) : CloseText(code);
      return end(core::Errorf("websocket: close %d %s", code, reason), code == 1005 ? 1000 : code);
    }
    if (pieces_) {
      // What this frame brought so far goes out as it is; an empty piece only to end a message.
      if (k == 0 && left_ > 0) return {};
      Event ev;
      ev.kind = Kind::kPiece;
      ev.type = message_op_ == kOpText ? MessageType::kText : MessageType::kBinary;
      ev.data.assign(reinterpret_cast<const char*>(in), k);
      if (masked_)
        for (size_t i = 0; i < k; i++) ev.data[i] ^= key_[(mask_pos_ + i) % 4];
      mask_pos_ += k;
      off_ += k;
      left_ -= k;
      if (left_ == 0) {
        in_frame_ = false;
        frames_++;
      }
      ev.last = left_ == 0 && fin_;
      if (k == 0 && !ev.last) continue;  // an empty fragment carries nothing
      ev.first = !piece_out_;
      piece_out_ = !ev.last;
      if (ev.last) message_op_ = -1;
      return ev;
    }
    size_t at = message_.size();
    message_.append(reinterpret_cast<const char*>(in), k);
    if (masked_)
      for (size_t i = 0; i < k; i++) message_[at + i] ^= key_[(mask_pos_ + i) % 4];
    mask_pos_ += k;
    off_ += k;
    left_ -= k;
    if (left_ > 0) return {};
    in_frame_ = false;
    frames_++;
    if (!fin_) continue;
    Event ev;
    ev.kind = Kind::kMessage;
    ev.type = message_op_ == kOpText ? MessageType::kText : MessageType::kBinary;
    ev.data = std::move(message_);
    message_.clear();
    message_op_ = -1;
    return ev;
  }
}

core::Result<std::string> EncodeFrame(Role role, int opcode, std::string_view payload, bool fin) {
  std::string frame;
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  uint8_t mask_bit = role == Role::kClient ? 0x80 : 0;
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; i--) frame.push_back(static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xff));
  }
  if (role == Role::kClient) {
    auto key = TC_TRY(crypto::RandomBytes(4));
    frame += key;
    size_t start = frame.size();
    frame += payload;
    for (size_t i = 0; i < payload.size(); i++) frame[start + i] ^= key[i % 4];
  } else {
    frame += payload;
  }
  return frame;
}

std::string ClosePayload(int code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  p += reason.substr(0, 123);
  return p;
}

Conn::Conn(std::unique_ptr<net::Conn> c, Role role, std::string buffered, std::string subprotocol)
    : c_(std::move(c)), role_(role), buffered_(std::move(buffered)), subprotocol_(std::move(subprotocol)) {}

Conn::~Conn() {
  if (c_) (void)c_->Close();
}

core::Error Conn::Close() { return c_->Close(); }

std::pair<std::unique_ptr<net::Conn>, std::string> Conn::Release() {
  return {std::move(c_), std::exchange(buffered_, {})};
}

core::Error Conn::WriteFrame(int opcode, std::string_view payload) {
  auto frame = TC_TRY(EncodeFrame(role_, opcode, payload));
  core::MutexLock l(write_mu_);
  if (close_sent_) return ErrCloseSent;
  if (opcode == kOpClose) close_sent_ = true;
  return c_->Write(frame);
}

core::Error Conn::WriteMessage(MessageType type, std::string_view data) {
  return WriteFrame(type == MessageType::kText ? kOpText : kOpBinary, data);
}

core::Error Conn::WriteClose(int code, std::string_view reason) { return WriteFrame(kOpClose, ClosePayload(code, reason)); }

core::Result<std::pair<MessageType, std::string>> Conn::ReadMessage() {
  if (!reader_) {
    reader_ = std::make_unique<FrameReader>(role_, read_limit_);
    reader_->Feed(buffered_);
    std::string().swap(buffered_);
  }
  for (;;) {
    auto ev = reader_->Next();
    switch (ev.kind) {
      case FrameReader::Event::Kind::kNeedMore: {
        char buf[kReadChunk];
        auto r = c_->Read(buf, sizeof buf);
        if (!r.ok()) return r.error();
        if (*r == 0) return io::ErrUnexpectedEOF;
        reader_->Feed(std::string_view(buf, *r));
        continue;
      }
      case FrameReader::Event::Kind::kPing:
        if (auto e = WriteFrame(kOpPong, ev.data); e && e != ErrCloseSent) return e;
        continue;
      case FrameReader::Event::Kind::kMessage:
      case FrameReader::Event::Kind::kPiece:  // never: this reader joins messages
        return std::make_pair(ev.type, std::move(ev.data));
      case FrameReader::Event::Kind::kEnd:
        if (ev.close_code) (void)WriteClose(ev.close_code, "");
        return ev.err;
    }
  }
}

core::Result<std::unique_ptr<Conn>> Client(std::unique_ptr<net::Conn> c, const url::URL& u, const http::Header& h,
                                           HandshakeReply* reply, core::Duration limit) {
  auto raw_key = TC_TRY(crypto::RandomBytes(16));
  std::string key = crypto::Base64Encode(raw_key);
  std::string target = u.RequestURI();
  if (target.empty()) target = "/";
  // The handshake's head is written by hand: nothing in it may end a line early.
  TC_CHECK(http::CheckHeader(h));
  if (core::HasLineBreak(target) || core::HasLineBreak(u.host) || target.find(' ') != std::string::npos)
    return core::errors::New("websocket: invalid target or host");
  std::string head = "GET " + target + " HTTP/1.1\r\nHost: " + u.host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                     "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, vs] : h.map()) {
    if (core::strings::EqualFold(k, "Sec-WebSocket-Protocol")) {
      if (!vs.empty()) head += "Sec-WebSocket-Protocol: " + core::strings::Join(vs, ", ") + "\r\n";
      continue;
    }
    for (const auto& v : vs) head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  // The whole handshake has one deadline; the connection is untimed again once it is done.
  core::Time deadline = core::Now().Add(limit);
  TC_CHECK(c->SetWriteTimeout(limit));
  TC_CHECK(c->Write(head));

  std::string in;
  char buf[4096];
  size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > kMaxHead) return core::errors::New("websocket: handshake reply too large");
    core::Duration left = deadline.Sub(core::Now());
    if (left.Nanoseconds() <= 0) return core::Errorf("websocket: handshake: %w", net::ErrTimeout);
    TC_CHECK(c->SetReadTimeout(left));
    auto n = c->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return io::ErrUnexpectedEOF;
    in.append(buf, *n);
  }
  HandshakeReply local;
  HandshakeReply& rep = reply ? *reply : local;
  auto lines = core::strings::Split(std::string_view(in).substr(0, end), "\r\n");
  auto status_line = lines.empty() ? std::string_view() : lines[0];
  auto sp = status_line.find(' ');
  if (status_line.rfind("HTTP/1.", 0) != 0 || sp == std::string_view::npos || status_line.size() < sp + 4)
    return core::errors::New("websocket: malformed handshake reply");
  rep.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  for (size_t i = 1; i < lines.size(); i++) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    rep.header.Add(lines[i].substr(0, colon), std::string(core::strings::TrimSpace(lines[i].substr(colon + 1))));
  }
  if (rep.status != 101 || !TokenListHas(rep.header, "Upgrade", "websocket") ||
      !TokenListHas(rep.header, "Connection", "upgrade") || rep.header.Get("Sec-WebSocket-Accept") != AcceptKey(key))
    return core::errors::New("websocket: bad handshake");
  TC_CHECK(c->SetReadTimeout({}));
  TC_CHECK(c->SetWriteTimeout({}));
  return std::make_unique<Conn>(std::move(c), Conn::Role::kClient, in.substr(end + 4),
                                rep.header.Get("Sec-WebSocket-Protocol"));
}

core::Result<std::unique_ptr<Conn>> Dial(std::string_view rawurl, const http::Header& h, HandshakeReply* reply) {
  return DialWith([](std::string_view addr, core::Duration limit) { return net::Dial(addr, limit); }, rawurl, h,
                  reply);
}

core::Result<std::unique_ptr<Conn>> DialWith(const Connector& connect, std::string_view rawurl, const http::Header& h,
                                             HandshakeReply* reply) {
  auto u = TC_TRY(url::Parse(rawurl));
  if (u.scheme != "ws") return core::Errorf("websocket: unsupported scheme %q", u.scheme);
  std::string addr = u.host;
  if (u.Port().empty()) addr += ":80";
  auto c = TC_TRY(connect(addr, kHandshakeTimeout));
  return Client(std::move(c), u, h, reply);
}

std::string AcceptKey(std::string_view key) {
  auto d = crypto::Digest(crypto::Hash::kSHA1, std::string(key) + std::string(kGUID));
  return d.ok() ? crypto::Base64Encode(*d) : std::string();
}

bool SameOrigin(const http::Request& r) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;
  auto u = url::Parse(origin);
  if (!u.ok()) return false;
  return core::strings::EqualFold(u->host, r.host);
}

core::Result<std::unique_ptr<Conn>> Upgrade(const Upgrader& up, http::ResponseWriter& w, http::Request& r,
                                            const http::Header& reply) {
  auto refuse = [&](int code, std::string_view why) -> core::Error {
    w.Header().Set("Sec-Websocket-Version", "13");
    http::Error(w, http::StatusText(code), code);
    return core::Errorf("websocket: the client is not using the websocket protocol: %s", why);
  };
  if (!TokenListHas(r.header, "Connection", "upgrade"))
    return refuse(400, "'upgrade' token not found in 'Connection' header");
  if (!TokenListHas(r.header, "Upgrade", "websocket"))
    return refuse(400, "'websocket' token not found in 'Upgrade' header");
  if (r.method != "GET") return refuse(405, "request method is not GET");
  if (r.header.Get("Sec-Websocket-Version") != "13") return refuse(400, "unsupported version: 13 not found");
  if (up.CheckOrigin ? !up.CheckOrigin(r) : !SameOrigin(r)) {
    w.Header().Set("Sec-Websocket-Version", "13");
    http::Error(w, http::StatusText(403), 403);
    return core::errors::New("websocket: request origin not allowed by Upgrader.CheckOrigin");
  }
  std::string key = core::strings::TrimSpace(r.header.Get("Sec-Websocket-Key"));
  if (key.empty()) return refuse(400, "'Sec-WebSocket-Key' header is missing or blank");
  // The reply's head is written by hand: nothing in it may end a line early.
  if (auto e = http::CheckHeader(reply)) {
    http::Error(w, http::StatusText(500), 500);
    return e;
  }
  auto taken = w.Hijack();
  if (!taken.ok()) {
    http::Error(w, http::StatusText(500), 500);
    return taken.error();
  }
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      AcceptKey(key) + "\r\n";
  std::string subprotocol;
  for (const auto& [k, vs] : reply.map()) {
    if (vs.empty()) continue;
    if (core::strings::EqualFold(k, "Sec-Websocket-Protocol")) {
      subprotocol = vs.front();
      head += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
      continue;
    }
    for (const auto& v : vs) head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  TC_CHECK(taken->conn->Write(head));
  return std::make_unique<Conn>(std::move(taken->conn), Conn::Role::kServer, std::move(taken->buffered), subprotocol);
}

}  // namespace ws
