// Feeds outside input to the parsers that meet it first: the request head and body
// parser, the reply parser (what agents and sites send back), URLs and query strings, and
// multipart bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/http/multipart.h"
#include "platform/http/parser.h"
#include "platform/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::detail::RequestParser p(1 << 16);
  char body[512];
  p.SetBodyBuffer(body, sizeof body);
  std::string_view rest = in;
  for (int i = 0; i < 64 && !rest.empty() && !p.Done(); i++) {
    size_t used = 0;
    std::string err;
    auto st = p.Put(rest, &used, &err);
    if (st == http::detail::RequestParser::Status::kError || st == http::detail::RequestParser::Status::kHeaderTooLarge)
      break;
    if (st == http::detail::RequestParser::Status::kBufferFull) p.SetBodyBuffer(body, sizeof body);
    if (used == 0 && st == http::detail::RequestParser::Status::kNeedMore) break;
    rest.remove_prefix(used);
  }
  http::detail::ResponseParser rp(1 << 16);
  rest = in;
  for (int i = 0; i < 64 && !rest.empty() && !rp.Done(); i++) {
    size_t used = 0;
    std::string err;
    auto st = rp.Put(rest, &used, &err);
    if (st != http::detail::ResponseParser::Status::kOk && st != http::detail::ResponseParser::Status::kNeedMore) break;
    if (used == 0) break;
    rest.remove_prefix(used);
  }
  (void)url::Parse(in);
  (void)url::ParseQuery(in);
  io::StringReader r{std::string(in)};
  (void)http::ReadMultipartForm(r, "b", 1 << 20);
  return 0;
}
