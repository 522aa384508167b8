#pragma once
// The outbound HTTP client: TLS with the system's roots, proxies from the usual
// environment variables, connection reuse, redirects (or not), a time limit that
// covers connecting, redirects and reading the whole body, and bodies streamed both
// ways. Safe for use by many threads.
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/http/request.h"

namespace http {

// A client with none of the three limits below (all zero or negative) refuses every request:
// a peer that stops answering would hold its caller for ever.
struct ClientOptions {
  // Covers the whole exchange, body included; zero means none.
  core::Duration timeout{};
  // Bounds connecting alone; zero means none beyond timeout.
  core::Duration connect_timeout = 30 * core::Second;
  // Fails the exchange once no byte moved either way for this long (the wait for the reply's
  // head included), so a long body that keeps moving passes; zero means none. Whole seconds.
  // Callers whose peer may rightly stay silent longer (a relayed stream, a slow reply) raise it.
  core::Duration idle_timeout = 60 * core::Second;
  bool follow_redirects = true;
  // Redirects followed in a row before the request fails.
  int max_redirects = 10;
  // "http://host:port"; empty takes the proxy environment variables.
  std::string proxy;
  // Never through a proxy, whatever proxy or the environment says.
  bool no_proxy = false;
  bool insecure_skip_verify = false;
  // A PEM bundle to trust instead of the system's roots.
  std::string ca_file;
  // Bytes taken from the network per read; zero: libcurl's own (16 KiB). Larger suits
  // clients that relay big bodies.
  size_t buffer_size = 0;
};

class Response {
 public:
  Response() = default;
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;
  ~Response();

  int status_code = 0;
  std::string status;  // "404 Not Found"
  std::string proto = "HTTP/1.1";
  Header header;
  // -1 when the reply did not tell.
  int64_t content_length = -1;
  // Reads the body as it arrives; never null.
  std::unique_ptr<io::Reader> body;
  // Fields that followed the body (HTTP/2), complete once the body was read to its end.
  Header trailer;
  // The URL of the last request (after redirects).
  std::string url;

  // Ends the body early (the connection is then not reused).
  void Close();
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the reply's head arrived. Fails with no
  // response when no reply arrived; error texts read "Get \"url\": reason".
  core::Result<std::unique_ptr<Response>> Do(Request& req);
  core::Result<std::unique_ptr<Response>> Get(std::string_view url);
  const ClientOptions& options() const { return opt_; }

  struct Pool;

 private:
  ClientOptions opt_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace http
