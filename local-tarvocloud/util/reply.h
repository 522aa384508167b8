#pragma once
// What the reply helpers need of the HTTP layer: a status, headers and a body. The engine
// adapts its own response writer to this, so the helpers depend on no server.
#include <map>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace local_tarvocloud::util {

class ReplyWriter {
 public:
  virtual ~ReplyWriter() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // The status line; sent once, before the body.
  virtual void WriteHeader(int status) = 0;
  virtual core::Error Write(std::string_view body) = 0;
};

// Keeps what was written (tests, and callers that buffer a reply).
class RecordingReplyWriter : public ReplyWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override { headers[std::string(name)] = value; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  core::Error Write(std::string_view b) override {
    if (status == 0) status = 200;
    body += b;
    return nullptr;
  }

  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

}  // namespace local_tarvocloud::util
