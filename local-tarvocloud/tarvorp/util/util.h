#pragma once
// Small pieces the tunnel server and the agent share: the CONNECT dialer through an HTTP
// proxy, byte counting of agent connections, the cloud address check and the stop errors.
#include <memory>
#include <string>
#include <string_view>

#include "local-tarvocloud/lib/mux/conn.h"
#include "platform/core/core.h"
#include "platform/net/net.h"
#include "platform/url/url.h"

namespace local_tarvocloud::tarvorp::util {

extern const core::Error ErrStopConnection;  // "stop connection"
extern const core::Error ErrHangExecution;   // "hang execution: stop connection", wraps it

// Bytes read from and written to agent connections.
class RWMetrics {
 public:
  virtual ~RWMetrics() = default;
  virtual void CountReadBytes(int64_t n) = 0;
  virtual void CountWrittenBytes(int64_t n) = 0;
};

// Counts every read and write of the connection (a read that also fails counts what it got).
std::unique_ptr<lib::mux::ByteConn> NewMetricsConnWrapper(std::unique_ptr<lib::mux::ByteConn> c,
                                                          std::shared_ptr<RWMetrics> m);

// The status line of a proxy's answer to CONNECT.
struct ProxyReply {
  std::string proto, status;  // "HTTP/1.1", "403 Forbidden"
  int code = 0;
  // "&{Status:403 Forbidden StatusCode:403 Proto:HTTP/1.1}"
  std::string String() const;
};

// Opens a tunnel to address through the HTTP proxy (plain TCP to the proxy, also for the
// scheme "https"), with BasicAuth when the URL names a user; the dial, the request and the
// proxy's answer together within timeout. reply, when given, gets the answer's status line.
core::Result<std::unique_ptr<lib::mux::ByteConn>> DialHTTPProxy(const url::URL& proxy, std::string_view address,
                                                                ProxyReply* reply = nullptr,
                                                                core::Duration timeout = 30 * core::Second);

// Completes a cloud address: "https://" when no scheme is given, ":443" when the host names
// no port; a path or query is refused.
core::Result<url::URL> InitCloudURL(std::string_view text);

}  // namespace local_tarvocloud::tarvorp::util
