#pragma once
// A reverse proxy handler: a director rewrites a copy of each request, a transport sends
// it, an answer hook may change the reply, which is then streamed to the client.
#include <functional>
#include <memory>
#include <string_view>

#include "platform/core/core.h"
#include "platform/http/client.h"
#include "platform/http/request.h"

namespace http {

class ReverseProxy : public Handler {
 public:
  using RoundTripFn = std::function<core::Result<std::unique_ptr<Response>>(Request&)>;

  // Changes the outgoing copy of the request in place.
  std::function<void(Request&)> Director;
  RoundTripFn Transport;
  // An error goes to ErrorHandler and nothing of the reply is sent.
  std::function<core::Error(Response&)> ModifyResponse;
  // Without one: the error is logged and the client gets 502 with an empty body.
  std::function<void(ResponseWriter&, Request&, const core::Error&)> ErrorHandler;
  // Zero: the writer flushes when it likes; negative: after every write. Event streams and
  // replies of unknown length are flushed after every write anyway.
  core::Duration FlushInterval{};
  // Where the proxy's own error lines go; null: the standard error.
  std::function<void(std::string_view)> ErrorLog;

  void ServeHTTP(ResponseWriter& w, Request& r) override;

  // The transport's answer, from whatever thread it came on.
  using Done = std::function<void(core::Result<std::unique_ptr<Response>>)>;
  // Sends the outgoing copy as Transport does, without waiting for the reply's head: done gets
  // it once it came. Optional; ServeAsync needs it.
  std::function<void(std::shared_ptr<Request>, Done)> AsyncTransport;
  // ServeHTTP's first half, with no wait: the outgoing copy goes to AsyncTransport, and done gets
  // its answer (or the error of a copy that failed its checks, at once) for ServeReply. An
  // HTTP/1 body the server has whole in memory (BodyHere) is copied out and goes on
  // with the call, held under the body budget; one whole in the server's file (BodyWhole) goes
  // on in its file, under its lease. With streamed (the caller handed a body still coming to a
  // loop, BodyStreams, and then parked its reply), such a body goes on with the call as it comes.
  // A reply ServeReply would type by its first bytes (an HTTP/1 caller, no type, a known length)
  // reaches done once those came, read by the transport's loop.
  // False, nothing done: no AsyncTransport, or an HTTP/1 body only the handler's thread may read
  // (not whole and not streamed, or no room to copy it).
  bool ServeAsync(Request& r, Done done, bool streamed = false);
  // ServeHTTP's second half: the transport's answer to the client. r is the incoming request
  // (ErrorHandler's), whose body the transport no longer reads (ServeAsync copied it out).
  void ServeReply(ResponseWriter& w, Request& r, core::Result<std::unique_ptr<Response>> resp);
  // What ServeReply's rules and ErrorHandler see of r once a parked handler has returned: its
  // head, without the body.
  static std::shared_ptr<Request> HeadOf(const Request& r);

 private:
  // ServeReply; body_sent: nothing more of an HTTP/1 request's body is for the transport to read,
  // so that the reply's body may outlive the handler.
  void Reply(ResponseWriter& w, Request& r, core::Result<std::unique_ptr<Response>> resp, bool body_sent);
};

// The outgoing copy's rewriting: the director, hop-by-hop headers off (Te kept for
// trailers), the length left to the transport, the client address appended to
// X-Forwarded-For, then the checks that nothing set can split the outgoing head.
core::Error PrepareOutgoing(const std::function<void(Request&)>& director, Request& out, std::string_view remote_addr);

// Removes the hop-by-hop headers and those the "Connection" header names.
void RemoveHopHeaders(Header& h);
// Whether a field of this canonical name is one RemoveHopHeaders always takes off.
bool IsHopHeader(std::string_view canonical_name);

}  // namespace http
