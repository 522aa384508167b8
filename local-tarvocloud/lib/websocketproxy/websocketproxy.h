#pragma once
// Relays one websocket session between a client and a backend: the backend's websocket is
// opened first, then the client's upgrade is completed, then messages are copied both ways,
// each piece as it arrives (a message is never held whole), until either side ends. When the
// I/O loops or the reactor can drive both connections (see lib/mux/reactor_side.h) the
// copying runs on their threads and ServeHTTP returns once the session is set up; other
// connections are copied by a task each way while it lasts.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/request.h"
#include "platform/log/log.h"
#include "platform/ws/ws.h"

namespace local_tarvocloud::lib::websocketproxy {

class WebsocketProxy : public http::Handler {
 public:
  // Adds or changes headers of the backend handshake.
  std::function<void(const http::Request&, http::Header&)> Director;
  // The backend's websocket URL for the request; required.
  std::function<std::optional<std::string>(const http::Request&)> Backend;
  ws::Upgrader Upgrader;
  // Opens the backend's websocket; null: a TCP dial of the URL's host.
  std::function<core::Result<std::unique_ptr<ws::Conn>>(const std::string& url, const http::Header& h,
                                                        ws::HandshakeReply* reply)>
      Dialer;
  // Null: JSON lines on the standard output from debug level on.
  std::optional<logging::Logger> Logger;
  // A session with no whole frame either way for this long is closed with 1001 (going away),
  // however many bytes of one came meanwhile; a
  // side that takes nothing of a write for WriteTimeout ends it.
  static constexpr core::Duration kIdleLimit = 10 * core::Minute;
  static constexpr core::Duration kWriteTimeout = 60 * core::Second;
  core::Duration IdleLimit = kIdleLimit;
  core::Duration WriteTimeout = kWriteTimeout;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;
};

}  // namespace local_tarvocloud::lib::websocketproxy
