#include "platform/http/parser.h"

#include <algorithm>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <forward_list>
#include <functional>
#include <new>

namespace http::detail {

namespace bhttp = boost::beast::http;

namespace {

// Beast holds nothing of a chunk-size line or trailer itself: it asks for more data until
// the line or the trailer is complete, and its caller keeps appending. This bounds what may
// wait so, and the lines and trailers it does parse.
class ChunkBounds {
 public:
  explicit ChunkBounds(size_t trailer_limit) : trailer_limit_(trailer_limit) {}

  void Head(bool chunked) {
    at_line_ = chunked;
    crlf_ = false;
    line_ = nullptr;  // somewhere in the data after the head; checked from the next Put
  }
  // A Put's data begins at p.
  void Begin(const char* p) { line_ = at_line_ ? p + (crlf_ ? 2 : 0) : nullptr; }
  // A piece of chunk data: remain is what the chunk had left before it, taken how much of it
  // the body took. The next chunk's line follows the chunk's CRLF.
  void Data(std::uint64_t remain, const char* piece, size_t taken) {
    if (taken != remain) return;
    at_line_ = crlf_ = true;
    line_ = piece + taken + 2;
  }
  // A parsed chunk-size line whose extensions end at end; nullptr, else why it is refused.
  const char* Line(std::uint64_t size, const char* end) {
    at_line_ = false;
    if (size == 0) trailer_ = true;
    if (line_ && line_ <= end && static_cast<size_t>(end - line_) > kMaxChunkLine) return "chunk line too long";
    return nullptr;
  }
  const char* Field(size_t bytes) {
    if (!trailer_) return nullptr;
    trailer_bytes_ += bytes;
    return trailer_bytes_ > trailer_limit_ ? "trailer too large" : nullptr;
  }
  // After a Put that wants more data ending at end: why what waits is refused, if it is. A
  // complete line that Beast still did not take is the last chunk's, waiting for its trailer.
  const char* Stalled(const char* end) const {
    if (!at_line_ || !line_ || line_ > end) return nullptr;
    size_t have = static_cast<size_t>(end - line_);
    const void* nl = std::memchr(line_, '\n', std::min(have, kMaxChunkLine + 1));
    if (!nl) return have > kMaxChunkLine ? "chunk line too long" : nullptr;
    size_t trailer = static_cast<size_t>(end - (static_cast<const char*>(nl) + 1));
    return trailer > trailer_limit_ ? "trailer too large" : nullptr;
  }

 private:
  size_t trailer_limit_;
  bool at_line_ = false;  // the data waiting begins at a chunk-size line
  bool crlf_ = false;     // after the CRLF that ends the chunk before
  bool trailer_ = false;
  const char* line_ = nullptr;  // where that line begins in the current Put's data, when known
  size_t trailer_bytes_ = 0;
};

// In place, a field's value as it lasts while the caller keeps the Put's data [from, to).
// Beast joins a folded value in room of its own that is gone once the head is parsed (and is
// reused by the next folded field): such a value is copied to kept, which lasts as the
// head's fields do.
std::string_view LastingValue(boost::beast::string_view value, const char* from, const char* to,
                              std::forward_list<std::string>& kept) {
  std::less_equal<const char*> le;
  if (le(from, value.data()) && le(value.data() + value.size(), to)) return {value.data(), value.size()};
  return kept.emplace_front(value.data(), value.size());
}

}  // namespace

struct RequestParser::Impl : bhttp::basic_parser<true> {
  Impl(size_t header_limit, bool apart) : hosts_apart(apart), bounds(header_limit) {
    this->header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
    // Bodies stream to the handler; their size is the handler's business.
    body_limit(boost::none);
  }
  bool hosts_apart;
  bool in_place = false;
  const char* data_from = nullptr;  // the Put's data, in place
  const char* data_to = nullptr;
  std::forward_list<std::string> folded;  // in place, the folded values
  ParsedHead head;
  char* body = nullptr;
  size_t room = 0;
  size_t written = 0;
  ChunkBounds bounds;
  const char* refused = nullptr;
  bool bad_body = false;

  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::beast::error_code&) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    if ((refused = bounds.Field(name.size() + value.size() + 4))) {
      ec = bhttp::error::bad_field;
      return;
    }
    if (in_place) {
      // A trailer's fields are checked against their bound only.
      if (!is_header_done())
        head.fields.emplace_back(std::string_view(name.data(), name.size()),
                                 LastingValue(value, data_from, data_to, folded));
      return;
    }
    if (hosts_apart && f == bhttp::field::host && !is_header_done()) {
      if (head.hosts++ == 0) head.host.assign(value.data(), value.size());
      return;
    }
    head.header.AddCopy(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {
    head.keep_alive = keep_alive();
    head.chunked = chunked();
    if (auto len = content_length()) {
      head.has_length = true;
      head.length = *len;
    }
    bounds.Head(head.chunked);
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view s, boost::beast::error_code& ec) override { return Take(s, ec); }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view ext, boost::beast::error_code& ec) override {
    if ((refused = bounds.Line(size, ext.data() + ext.size()))) ec = bhttp::error::bad_chunk;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view s,
                                 boost::beast::error_code& ec) override {
    size_t k = Take(s, ec);
    bounds.Data(remain, s.data(), k);
    return k;
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t Take(boost::beast::string_view s, boost::beast::error_code& ec) {
    size_t k = std::min(s.size(), room);
    if (k > 0) std::memcpy(body, s.data(), k);
    body += k;
    room -= k;
    written += k;
    if (k < s.size()) ec = bhttp::error::need_buffer;
    return k;
  }
};

RequestParser::RequestParser(size_t header_limit, bool hosts_apart)
    : impl_(std::make_unique<Impl>(header_limit, hosts_apart)),
      header_limit_(header_limit),
      hosts_apart_(hosts_apart) {}

RequestParser::~RequestParser() = default;

void RequestParser::Reset() {
  Impl* p = impl_.release();
  // The list keeps its room for the next head.
  auto fields = std::move(p->head.fields);
  fields.clear();
  p->~Impl();
  impl_.reset(new (p) Impl(header_limit_, hosts_apart_));
  impl_->in_place = in_place_;
  impl_->head.fields = std::move(fields);
  scanned_ = 0;
}

void RequestParser::InPlaceFields() {
  in_place_ = true;
  impl_->in_place = true;
}

namespace {

// Where a head ends (after its blank line) in data that holds its start, searched from
// *scanned on; 0 when it does not end there yet. A bare LF ends lines too, so that a head
// the parser refuses reaches it.
size_t HeadEnd(std::string_view data, size_t* scanned) {
  size_t from = *scanned > 2 ? *scanned - 2 : 0;
  for (size_t i = data.find('\n', from); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  *scanned = data.size();
  return 0;
}

}  // namespace

RequestParser::Status RequestParser::Put(std::string_view data, size_t* used, std::string* error) {
  Impl& p = *impl_;
  if (p.bad_body) {
    *used = 0;
    *error = p.refused ? p.refused : "malformed chunked encoding";
    return Status::kError;
  }
  boost::beast::error_code ec;
  bool in_body = p.is_header_done();
  size_t head_end = 0;
  if (in_place_ && !in_body) {
    // The fields will be views into this data: the head goes to the parser in one piece.
    head_end = HeadEnd(data, &scanned_);
    if (head_end == 0 && data.size() <= header_limit_) {
      *used = 0;
      return Status::kNeedMore;
    }
  }
  p.bounds.Begin(data.data());
  p.data_from = data.data();
  p.data_to = data.data() + data.size();
  *used = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (ec == bhttp::error::need_more && (p.refused = p.bounds.Stalled(data.data() + data.size())))
    ec = bhttp::error::bad_chunk;
  if (in_place_ && !in_body && !p.is_header_done() && (!ec || ec == bhttp::error::need_more)) {
    // What looked like the head's end was not: the fields taken so far would point into
    // bytes the caller may move. The head starts over from the same place with the next
    // Put, its end looked for past this one (the parser takes each head's bytes once).
    Reset();
    scanned_ = head_end > 0 ? head_end : data.size();
    *used = 0;
    return Status::kNeedMore;
  }
  if (!ec) return Status::kOk;
  if (ec == bhttp::error::need_more) return Status::kNeedMore;
  if (ec == bhttp::error::need_buffer) return Status::kBufferFull;
  if (ec == bhttp::error::header_limit && !in_body) return Status::kHeaderTooLarge;
  p.bad_body = in_body;
  *error = p.refused ? p.refused : ec.message();
  return Status::kError;
}

bool RequestParser::BadFraming() const { return impl_->bad_body; }

bool RequestParser::HeaderDone() const { return impl_->is_header_done(); }
bool RequestParser::Done() const { return impl_->is_done(); }
const ParsedHead& RequestParser::Head() const { return impl_->head; }
ParsedHead& RequestParser::Head() { return impl_->head; }

void RequestParser::SetBodyBuffer(char* p, size_t n) {
  impl_->body = p;
  impl_->room = n;
  impl_->written = 0;
}

size_t RequestParser::BodyWritten() const { return impl_->written; }

struct ResponseParser::Impl : bhttp::basic_parser<false> {
  explicit Impl(size_t header_limit) : limit(header_limit), bounds(header_limit) {
    this->header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
    body_limit(boost::none);
    // Put goes on past the head and every chunk, so its body pieces are all its data holds
    // (the head itself stops Beast: Put then goes on by itself).
    eager(false);
  }
  size_t limit;
  bool in_place = false, got_head = false;
  const char* data_from = nullptr;  // the Put's data, in place
  const char* data_to = nullptr;
  std::forward_list<std::string> folded;  // in place, the folded values
  ParsedStatus head;
  std::vector<std::string_view> body;
  ChunkBounds bounds;
  const char* refused = nullptr;
  std::string failed;  // once set, every Put answers it

  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version, boost::beast::error_code&) override {
    head.status = code;
    head.reason.assign(reason.data(), reason.size());
    head.version = version;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code& ec) override {
    if ((refused = bounds.Field(name.size() + value.size() + 4))) {
      ec = bhttp::error::bad_field;
      return;
    }
    if (in_place) {
      if (!got_head)
        head.fields.emplace_back(std::string_view(name.data(), name.size()),
                                 LastingValue(value, data_from, data_to, folded));
      return;
    }
    head.header.AddCopy(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {
    got_head = true;
    head.keep_alive = keep_alive();
    head.chunked = chunked();
    if (auto len = content_length()) {
      head.has_length = true;
      head.length = *len;
    }
    head.to_eof = need_eof() && !head.chunked && !head.has_length;
    bounds.Head(head.chunked && !skip());
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view s, boost::beast::error_code&) override { return Take(s); }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view ext, boost::beast::error_code& ec) override {
    if ((refused = bounds.Line(size, ext.data() + ext.size()))) ec = bhttp::error::bad_chunk;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view s,
                                 boost::beast::error_code&) override {
    size_t k = Take(s);
    bounds.Data(remain, s.data(), k);
    return k;
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t Take(boost::beast::string_view s) {
    if (!s.empty()) body.emplace_back(s.data(), s.size());
    return s.size();
  }
};

ResponseParser::ResponseParser(size_t header_limit) : impl_(std::make_unique<Impl>(header_limit)) {}

ResponseParser::~ResponseParser() = default;

void ResponseParser::Reset() {
  size_t limit = impl_->limit;
  bool in_place = impl_->in_place;
  // The lists keep their room for the next reply.
  auto fields = std::move(impl_->head.fields);
  auto body = std::move(impl_->body);
  fields.clear();
  body.clear();
  impl_->~Impl();
  new (impl_.get()) Impl(limit);
  impl_->in_place = in_place;
  impl_->head.fields = std::move(fields);
  impl_->body = std::move(body);
}

void ResponseParser::InPlaceFields() { impl_->in_place = true; }

void ResponseParser::SkipBody() { impl_->skip(true); }

ResponseParser::Status ResponseParser::Put(std::string_view data, size_t* used, std::string* error) {
  Impl& p = *impl_;
  p.body.clear();
  if (!p.failed.empty()) {
    *used = 0;
    *error = p.failed;
    return Status::kError;
  }
  boost::beast::error_code ec;
  bool had_head = p.is_header_done();
  p.bounds.Begin(data.data());
  p.data_from = data.data();
  p.data_to = data.data() + data.size();
  *used = p.put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (!had_head && p.is_header_done()) p.eager(true);  // from now on one Put goes on past every chunk
  if (!had_head && !ec && p.is_header_done() && !p.is_done() && *used < data.size()) {
    // The head stops the parse, so the body is known to begin here.
    p.bounds.Begin(data.data() + *used);
    *used += p.put(boost::asio::const_buffer(data.data() + *used, data.size() - *used), ec);
    if (ec == bhttp::error::need_more) p.refused = p.bounds.Stalled(data.data() + data.size());
    if (p.refused || (ec && ec != bhttp::error::need_more)) {
      // The head is good and goes to the caller first; the body's fault is the next Put's.
      p.failed = p.refused ? p.refused : ec.message();
      return Status::kOk;
    }
  }
  if (ec == bhttp::error::need_more && (p.refused = p.bounds.Stalled(data.data() + data.size())))
    ec = bhttp::error::bad_chunk;
  if (!ec) return Status::kOk;
  if (ec == bhttp::error::need_more) return Status::kNeedMore;
  if (ec == bhttp::error::header_limit) return Status::kHeaderTooLarge;
  p.failed = p.refused ? p.refused : ec.message();
  *error = p.failed;
  return Status::kError;
}

bool ResponseParser::PutEOF() {
  boost::beast::error_code ec;
  impl_->put_eof(ec);
  return !ec;
}

bool ResponseParser::HeaderDone() const { return impl_->is_header_done(); }
bool ResponseParser::Done() const { return impl_->is_done(); }
const ParsedStatus& ResponseParser::Head() const { return impl_->head; }
ParsedStatus& ResponseParser::Head() { return impl_->head; }
const std::vector<std::string_view>& ResponseParser::Body() const { return impl_->body; }

}  // namespace http::detail
