#include "testing/edge/h2.h"

#include <chrono>
#include <thread>

namespace tctest::edge::h2 {

namespace {

uint32_t Be32(std::string_view p) {
  return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
         uint32_t(uint8_t(p[3]));
}

// HPACK's integer with an n-bit prefix; flags fill the first byte's other bits.
std::string Integer(uint32_t v, int n, uint8_t flags) {
  std::string out;
  uint32_t max = (1u << n) - 1;
  if (v < max) {
    out += char(flags | v);
    return out;
  }
  out += char(flags | max);
  v -= max;
  while (v >= 128) {
    out += char((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += char(v);
  return out;
}

std::string String(std::string_view s) { return Integer(static_cast<uint32_t>(s.size()), 7, 0) + std::string(s); }

}  // namespace

uint32_t Frame::ErrorCode() const {
  if (type == kRstStream && payload.size() >= 4) return Be32(payload);
  if (type == kGoAway && payload.size() >= 8) return Be32(std::string_view(payload).substr(4));
  return 0;
}

std::optional<uint32_t> Frame::Setting(uint16_t id) const {
  if (type != kSettings) return std::nullopt;
  for (size_t at = 0; at + 6 <= payload.size(); at += 6) {
    uint16_t k = static_cast<uint16_t>((uint8_t(payload[at]) << 8) | uint8_t(payload[at + 1]));
    if (k == id) return Be32(std::string_view(payload).substr(at + 2));
  }
  return std::nullopt;
}

std::string EncodeFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  size_t n = payload.size();
  f += char(n >> 16);
  f += char(n >> 8);
  f += char(n);
  f += char(type);
  f += char(flags);
  f += char((stream >> 24) & 0x7f);
  f += char(stream >> 16);
  f += char(stream >> 8);
  f += char(stream);
  f.append(payload);
  return f;
}

std::string Literal(std::string_view name, std::string_view value) {
  return Integer(0, 4, 0x00) + String(name) + String(value);
}
std::string LiteralIndexed(std::string_view name, std::string_view value) {
  return Integer(0, 6, 0x40) + String(name) + String(value);
}
std::string Indexed(uint32_t index) { return Integer(index, 7, 0x80); }

bool HasLiteralStatus(const Frame& f, std::string_view status) {
  constexpr uint8_t kPadded = 0x8, kPriority = 0x20;
  if (f.type != kHeaders || (f.flags & (kPadded | kPriority)) || f.payload.empty()) return false;
  const auto first = static_cast<uint8_t>(f.payload[0]);
  // With incremental indexing, without it, or never indexed; the static table's :status
  // entries are 8 to 14.
  const uint8_t index = (first & 0xc0) == 0x40 ? first & 0x3f : (first & 0xe0) == 0 ? first & 0x0f : 0;
  return index >= 8 && index <= 14 && std::string_view(f.payload).substr(1).starts_with(String(status));
}

std::string RequestFields(std::string_view path, std::string_view authority) {
  return Literal(":method", "GET") + Literal(":scheme", "http") + Literal(":path", path) +
         Literal(":authority", authority);
}

core::Result<std::unique_ptr<Peer>> Peer::Dial(const std::string& address, bool settings, core::Duration limit) {
  auto p = std::unique_ptr<Peer>(new Peer());
  p->conn_ = TC_TRY(net::Dial(address, limit));
  if (auto e = p->conn_->SetWriteTimeout(limit)) return e;
  if (settings && (p->Send(kPreface) || p->SendFrame(kSettings, 0, 0, "")))
    return core::Errorf("preface to %s not sent", address);
  return p;
}

core::Result<std::unique_ptr<Peer>> Peer::Over(std::unique_ptr<net::Conn> conn, std::string read, bool settings,
                                               core::Duration limit) {
  auto p = std::unique_ptr<Peer>(new Peer());
  p->conn_ = std::move(conn);
  p->in_ = std::move(read);
  if (auto e = p->conn_->SetWriteTimeout(limit)) return e;
  if (settings && (p->Send(kPreface) || p->SendFrame(kSettings, 0, 0, "")))
    return core::Errorf("preface to %s not sent", p->conn_->RemoteAddr());
  return p;
}

core::Result<std::unique_ptr<Peer>> Peer::Upgrade(const std::string& address, std::string_view path,
                                                  core::Duration limit) {
  auto c = TC_TRY(net::Dial(address, limit));
  TC_CHECK(c->SetWriteTimeout(limit));
  TC_CHECK(c->Write("GET " + std::string(path) +
                    " HTTP/1.1\r\nHost: edge\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                    "HTTP2-Settings: \r\nContent-Length: 0\r\n\r\n"));
  TC_CHECK(c->SetReadTimeout(limit));
  // The frames that follow the switch may come in the same read as its head.
  std::string got;
  char buf[4096];
  size_t end;
  while ((end = got.find("\r\n\r\n")) == std::string::npos) {
    auto n = c->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return core::Errorf("%s closed before the switch: %q", address, got);
    got.append(buf, *n);
  }
  if (!got.starts_with("HTTP/1.1 101 ")) return core::Errorf("%s did not switch: %q", address, got.substr(0, end));
  return Over(std::move(c), got.substr(end + 4), true, limit);
}

core::Error Peer::Send(std::string_view bytes) { return conn_->Write(bytes); }

core::Error Peer::SendFrame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  return Send(EncodeFrame(type, flags, stream, payload));
}

core::Error Peer::SendHeaders(uint32_t stream, std::string_view block, bool end_stream) {
  return SendFrame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}

core::Result<Frame> Peer::Next(core::Duration limit) {
  auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.Nanoseconds());
  char buf[16384];
  for (;;) {
    if (in_.size() >= 9) {
      size_t n = (size_t(uint8_t(in_[0])) << 16) | (size_t(uint8_t(in_[1])) << 8) | uint8_t(in_[2]);
      if (in_.size() >= 9 + n) {
        Frame f;
        f.type = uint8_t(in_[3]);
        f.flags = uint8_t(in_[4]);
        f.stream = Be32(std::string_view(in_).substr(5)) & 0x7fffffff;
        f.payload = in_.substr(9, n);
        in_.erase(0, 9 + n);
        return f;
      }
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return net::ErrTimeout;
    if (auto e = conn_->SetReadTimeout(left * core::Millisecond)) return e;
    auto k = conn_->Read(buf, sizeof buf);
    if (!k.ok()) return k.error();
    if (*k == 0) return core::errors::New("connection closed");
    in_.append(buf, *k);
  }
}

core::Result<Frame> Peer::Until(const std::function<bool(const Frame&)>& match, core::Duration limit) {
  auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(limit.Nanoseconds());
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return net::ErrTimeout;
    auto f = TC_TRY(Next(left * core::Millisecond));
    if (match(f)) return f;
    if (f.type == kSettings && !(f.flags & kAck)) TC_CHECK(SendFrame(kSettings, kAck, 0, ""));
    if (f.type == kPing && !(f.flags & kAck)) TC_CHECK(SendFrame(kPing, kAck, 0, f.payload));
  }
}

core::Result<Frame> Peer::Handshake(core::Duration limit) {
  auto f = TC_TRY(Until([](const Frame& f) { return f.type == kSettings && !(f.flags & kAck); }, limit));
  TC_CHECK(SendFrame(kSettings, kAck, 0, ""));
  return f;
}

void Peer::Close() { (void)conn_->Close(); }

core::Result<std::vector<Frame>> FramesBeforePong(Peer& p, uint32_t stream, core::Duration limit) {
  TC_CHECK(p.SendFrame(kPing, 0, 0, "pongnext"));
  std::vector<Frame> before;
  (void)TC_TRY(p.Until(
      [&](const Frame& f) {
        if (f.type == kPing && (f.flags & kAck)) return true;
        if (f.stream == stream || f.type == kGoAway) before.push_back(f);
        return false;
      },
      limit));
  return before;
}

core::Result<std::unique_ptr<PrefaceOnly>> PrefaceOnly::Open(const std::string& address, int n, core::Duration over) {
  auto p = std::unique_ptr<PrefaceOnly>(new PrefaceOnly());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) {
    // Paced, as clients arrive.
    auto due = start + std::chrono::nanoseconds(over.Nanoseconds() / n * i);
    std::this_thread::sleep_until(due);
    // A full accept queue drops the handshake and the kernel tries again a second later.
    auto c = net::Dial(address, 10 * core::Second);
    if (!c.ok()) return core::Errorf("connection %d to %s: %v", i, address, c.error());
    if (auto e = (*c)->Write(kPreface)) return core::Errorf("write %s: %v", address, e);
    p->conns_.push_back(std::move(*c));
  }
  return p;
}

size_t PrefaceOnly::Closed() {
  size_t closed = 0;
  char buf[4096];
  for (auto& c : conns_) {
    // What the server sent (its SETTINGS, a GOAWAY) is read up to the end of the stream.
    for (;;) {
      if (c->SetReadTimeout(core::Millisecond)) break;
      auto n = c->Read(buf, sizeof buf);
      if (n.ok() && *n > 0) continue;
      if (!n.ok() && core::errors::Is(n.error(), net::ErrTimeout)) break;
      closed++;
      break;
    }
  }
  return closed;
}

HeaderFlood FloodHeaders(const std::string& address, int streams, std::string_view path, core::Duration limit) {
  HeaderFlood out;
  auto p = Peer::Dial(address);
  if (!p.ok()) {
    out.err = p.error();
    return out;
  }
  auto& peer = **p;
  if (auto f = peer.Handshake(); !f.ok()) {
    out.err = f.error();
    return out;
  }
  // A field that fills the table's default 4,096 bytes, then a byte per copy of it up to the
  // default frame size: about 64 MiB decoded from 16 KiB.
  std::string first = RequestFields(path) + LiteralIndexed("x-flood", std::string(4000, 'f'));
  std::string block = first;
  while (block.size() < 16384) block += Indexed(kFirstDynamic);
  uint32_t id = 1;
  for (int i = 0; i < streams; i++, id += 2) {
    if (auto e = peer.SendHeaders(id, block)) {
      out.err = e;
      return out;
    }
    auto f = peer.Until([id](const Frame& f) { return f.stream == id && (f.type == kRstStream || f.type == kHeaders); },
                        limit);
    if (!f.ok()) {
      out.err = core::Errorf("stream %d: %v", static_cast<int>(id), f.error());
      return out;
    }
    out.codes.push_back(f->type == kRstStream ? f->ErrorCode() : 0);
  }
  if (auto e = peer.SendHeaders(id, RequestFields(path))) {
    out.err = e;
    return out;
  }
  auto f = peer.Until([id](const Frame& f) { return f.stream == id && (f.type == kRstStream || f.type == kHeaders); },
                      limit);
  out.served_after = f.ok() && f->type == kHeaders;
  if (!f.ok()) out.err = f.error();
  return out;
}

}  // namespace tctest::edge::h2
