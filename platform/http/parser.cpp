#include "platform/http/parser.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

namespace http::detail {

namespace bhttp = boost::beast::http;

struct RequestParser::Impl : bhttp::basic_parser<true> {
  ParsedHead head;
  char* body = nullptr;
  size_t room = 0;
  size_t written = 0;

  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::beast::error_code&) override {
    head.method.assign(method.data(), method.size());
    head.target.assign(target.data(), target.size());
    head.version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    head.header.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {
    head.keep_alive = keep_alive();
    head.chunked = chunked();
    if (auto len = content_length()) {
      head.has_length = true;
      head.length = *len;
    }
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view s, boost::beast::error_code& ec) override { return Take(s, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s, boost::beast::error_code& ec) override {
    return Take(s, ec);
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

RequestParser::RequestParser(size_t header_limit) : impl_(std::make_unique<Impl>()) {
  impl_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
  // Bodies stream to the handler; their size is the handler's business.
  impl_->body_limit(boost::none);
}

RequestParser::~RequestParser() = default;

RequestParser::Status RequestParser::Put(std::string_view data, size_t* used, std::string* error) {
  boost::beast::error_code ec;
  *used = impl_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (!ec) return Status::kOk;
  if (ec == bhttp::error::need_more) return Status::kNeedMore;
  if (ec == bhttp::error::need_buffer) return Status::kBufferFull;
  if (ec == bhttp::error::header_limit) return Status::kHeaderTooLarge;
  *error = ec.message();
  return Status::kError;
}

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
  ParsedStatus head;
  std::vector<std::string_view> body;

  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version, boost::beast::error_code&) override {
    head.status = code;
    head.reason.assign(reason.data(), reason.size());
    head.version = version;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    head.header.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {
    head.keep_alive = keep_alive();
    head.chunked = chunked();
    if (auto len = content_length()) {
      head.has_length = true;
      head.length = *len;
    }
    head.to_eof = need_eof() && !head.chunked && !head.has_length;
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view s, boost::beast::error_code&) override { return Take(s); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view s, boost::beast::error_code&) override {
    return Take(s);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t Take(boost::beast::string_view s) {
    if (!s.empty()) body.emplace_back(s.data(), s.size());
    return s.size();
  }
};

ResponseParser::ResponseParser(size_t header_limit) : impl_(std::make_unique<Impl>()) {
  impl_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(header_limit, UINT32_MAX)));
  impl_->body_limit(boost::none);
  // One Put goes on past the head and every chunk, so its body pieces are all its data holds.
  impl_->eager(true);
}

ResponseParser::~ResponseParser() = default;

void ResponseParser::SkipBody() { impl_->skip(true); }

ResponseParser::Status ResponseParser::Put(std::string_view data, size_t* used, std::string* error) {
  impl_->body.clear();
  boost::beast::error_code ec;
  *used = impl_->put(boost::asio::const_buffer(data.data(), data.size()), ec);
  if (!ec) return Status::kOk;
  if (ec == bhttp::error::need_more) return Status::kNeedMore;
  if (ec == bhttp::error::header_limit) return Status::kHeaderTooLarge;
  *error = ec.message();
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
