#pragma once
// What the runtime needs of a reply being written; the HTTP server's response writer plugs in
// through a small adapter, so this package stays free of the server.
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace openapi {

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void DelHeader(std::string_view name) = 0;
  virtual void WriteHeader(int status) = 0;
  virtual core::Result<size_t> Write(std::string_view body) = 0;
};

}  // namespace openapi
