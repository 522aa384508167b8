#pragma once
// The request-head and body parser (kept apart so only one file sees Beast).
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/header.h"

namespace http::detail {

struct ParsedHead {
  std::string method;
  std::string target;
  int version = 11;  // 10 or 11
  Header header;
  bool keep_alive = true;
  bool chunked = false;
  bool has_length = false;
  uint64_t length = 0;
};

class RequestParser {
 public:
  enum class Status { kOk, kNeedMore, kBufferFull, kHeaderTooLarge, kError };
  explicit RequestParser(size_t header_limit);
  ~RequestParser();

  // Feeds bytes; *used is how many were consumed. Stops at the end of the head and
  // then after body bytes went to the body buffer.
  Status Put(std::string_view data, size_t* used, std::string* error);
  bool HeaderDone() const;
  bool Done() const;
  const ParsedHead& Head() const;
  ParsedHead& Head();
  // Where body bytes go.
  void SetBodyBuffer(char* p, size_t n);
  size_t BodyWritten() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http::detail
