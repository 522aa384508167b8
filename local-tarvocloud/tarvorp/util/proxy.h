#pragma once
// What every proxy of an agent connection shares: the on-site credentials a request
// carries, the directors that rewrite a request before it enters a stream, the request
// tests that choose the proxy, the tunnel's plain-text error replies and the
// RTSP-over-HTTP proxy.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/http/fields.h"
#include "platform/http/request.h"
#include "platform/log/log.h"
#include "platform/net/net.h"

namespace local_tarvocloud::tarvorp::util {

// Written into the URL of requests that go into a stream; the stream is the address.
inline constexpr std::string_view kPlaceholderHost = "tvr.agent";

// The on-site login, password and token a request carries inside the process.
ctx::Context WithOnSiteValues(const ctx::Context& c, std::string login, std::string password, std::string token);
// Both, or two empty texts.
std::pair<std::string, std::string> GetTvnCredentials(const http::Request& r);
std::string GetTvnAuthToken(const http::Request& r);
// "Bearer <token>", else "Basic <login:password>", else "".
std::string OnSiteAuthorization(const http::Request& r);

// Whether the agent, which routes on the decoded path, would take the escaped path (as it
// leaves the relay, after the director's rewrite) for one of its own control routes or for
// the installation's cloud-client API, which no relayed request may reach: "%5F", "%2F" and
// "%2e" spellings of those routes are those routes.
bool IsAgentControlPath(std::string_view escaped_path);

// Drops the server name and the connection key: /srv/key/a/b becomes /a/b, /srv/key "/".
// Escapes pass as they are, so the escaped path gives the escaped rest.
std::string ReplacePath(std::string_view path);

void HTTPDirector(http::Request& r);
void CCDirector(http::Request& r);
void NBLDirector(http::Request& r);
// Fails when the path names nothing past the connection key.
core::Error RTSPDirector(http::Request& r);
// Adds the on-site authorization to the backend handshake of a websocket.
void WSDirector(const http::Request& r, http::Header& h);
// "ws://<placeholder>/<escaped path past the key>", the query left behind; none when the
// path names nothing past the key.
std::optional<std::string> WebsocketBackendURL(std::string_view escaped_path);

// The first value of the header, split at ",", trimmed and lower-cased, holds token.
bool HeaderContains(const http::Header& h, std::string_view name, std::string_view token);
bool HeaderContains(const http::Request& r, std::string_view name, std::string_view token);
bool IsWebSocketRequest(const http::Request& r);
// The same rules over a head's fields in place.
bool IsWebSocketFields(const http::FieldList& f);
bool IsRTSPOverHTTPFields(const http::FieldList& f);
// A leg of RTSP tunnelled over HTTP, by its head alone; the servers that relay such legs let
// their bodies stream to the handler by it.
bool IsRTSPOverHTTP(const http::Header& h);
bool IsRTSPOverHTTPRequest(const http::Request& r);

void ResponseRequestNotAuthenticated(http::ResponseWriter& w, const http::Request& r);
void ResponseProxyNotFound(http::ResponseWriter& w, std::string_view key);
// 403 "Forbidden": a path the relay never forwards.
void ResponseForbiddenPath(http::ResponseWriter& w);
void ResponseIncorrectAuthority(http::ResponseWriter& w, std::string_view authority);
void ResponseInternalServerError(http::ResponseWriter& w, const core::Error& err);

// One RTSP-over-HTTP leg (the client's GET or POST): the client connection is taken over
// and spliced to a dialled one, the rewritten request head first. Connections the I/O loops
// or the reactor can drive (lib/mux/reactor_side.h: tunnel streams, the loops' connections,
// plain sockets, served TLS) are spliced from their threads and ServeHTTP returns at once.
class RTSPProxy : public http::Handler {
 public:
  using Dialer =
      std::function<core::Result<std::unique_ptr<net::Conn>>(std::string_view network, std::string_view address)>;
  using Director = std::function<core::Error(http::Request&)>;
  RTSPProxy(Dialer dial, logging::Logger log, Director director)
      : dial_(std::move(dial)), log_(std::move(log)), director_(std::move(director)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

  // A leg with no byte either way for this long ends, and so does one whose peer takes
  // nothing of a write for WriteTimeout.
  static constexpr core::Duration kIdleLimit = 5 * core::Minute;
  static constexpr core::Duration kWriteTimeout = 60 * core::Second;
  core::Duration IdleLimit = kIdleLimit;
  core::Duration WriteTimeout = kWriteTimeout;

 private:
  Dialer dial_;
  logging::Logger log_;
  Director director_;
};

// A raw HTTP/1.1 reply with the body as text/html.
std::string RawResponse(int status, std::string_view body);

}  // namespace local_tarvocloud::tarvorp::util
