#pragma once
// An in-memory reply writer.
#include <string>
#include <string_view>

#include "platform/http/request.h"

namespace http {

// A reply kept in memory: status (200 until set), header and body, for tests and for
// code that hands a handler's reply on after the handler ran.
class ResponseRecorder : public ResponseWriter {
 public:
  ::http::Header& Header() override { return header_; }
  core::Result<size_t> Write(std::string_view p) override {
    if (!wrote_header_) WriteHeader(200);
    body.append(p);
    return p.size();
  }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    code = status;
    sent_header = header_;
  }
  void Flush() override { flushed = true; }
  bool CanFlush() const override { return true; }

  int code = 200;
  std::string body;
  ::http::Header sent_header;
  bool flushed = false;
  bool wrote_header() const { return wrote_header_; }

 private:
  ::http::Header header_;
  bool wrote_header_ = false;
};

}  // namespace http
