#pragma once
// A small SMTP client: one message over a new connection, STARTTLS when the server offers
// it, and AUTH (CRAM-MD5, LOGIN or PLAIN) when credentials are given and the server asks.
// Every wait is bounded, so a hung server costs one failure, never a stuck sender.
#include <string>
#include <string_view>

#include "platform/core/core.h"

namespace mail {

struct SMTPConfig {
  std::string server;  // host name or address; also the name checked in the certificate
  int port = 25;
  std::string helo = "localhost";
  std::string username, password;  // blank (spaces only) means no authentication
  bool tls_skip_verify = false;
  core::Duration connect_timeout = 10 * core::Second;
  core::Duration reply_timeout = 10 * core::Second;  // each reply and each write
  core::Duration mail_timeout = 25 * core::Second;   // the whole conversation
};

// Credentials go only over TLS or to the local host ("localhost", "127.0.0.1", "::1");
// elsewhere the send fails with "unencrypted connection" before anything is sent.
extern const core::Error ErrUnencrypted;  // "unencrypted connection"

// EHLO (HELO when refused), STARTTLS, AUTH, MAIL FROM, one RCPT TO, DATA, QUIT. The
// message is sent with its line ends made CRLF and leading dots doubled. The first
// failure is returned, a failed QUIT included.
core::Error SendMail(const SMTPConfig& cfg, std::string_view from, std::string_view to, std::string_view message);

}  // namespace mail
