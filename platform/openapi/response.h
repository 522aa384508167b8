#pragma once
// What the runtime needs of a reply being written; the HTTP server's response writer plugs in
// through a small adapter, so this package stays free of the server.
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/io/io.h"

namespace openapi {

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void DelHeader(std::string_view name) = 0;
  virtual void WriteHeader(int status) = 0;
  virtual core::Result<size_t> Write(std::string_view body) = 0;
  // Writes what r gives, to its end; the bytes written. A sink over a connection that can
  // tell when it takes more reads each piece only then; this one copies through Write.
  virtual core::Result<int64_t> ReadFrom(io::Reader& r);
  // Hands the rest of the reply to the sink: r, size bytes of it (-1: to its end), read by the
  // server as its connection takes them, after the reply's writer has returned. False (r left
  // to the caller, who copies it) where the sink cannot (http::ResponseWriter::PullFrom).
  virtual bool PullFrom(std::unique_ptr<io::Reader>& r, int64_t size) {
    (void)r;
    (void)size;
    return false;
  }
};

}  // namespace openapi
