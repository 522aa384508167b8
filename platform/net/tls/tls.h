#pragma once
// TLS over any listener's connections, server side: the certificate and key from PEM files,
// optionally client certificates verified against a file of authorities; TLS 1.2 and later,
// ECDHE with AES-GCM or ChaCha20-Poly1305, the curve P-256, HTTP/1.1 by ALPN.
#include <memory>
#include <string>

#include "platform/core/core.h"
#include "platform/net/net.h"

namespace net::tls {

struct ServerConfig {
  std::string certificate_file;  // PEM
  std::string key_file;          // PEM
  std::string ca_file;           // PEM; set: every client must present a certificate it verifies
};

// "cannot parse CA certificate" when the authorities' file holds no certificate.
extern const core::Error ErrNoCACertificate;

// Each accepted connection does its handshake on its first read or write, on the thread that
// serves it, so a slow client never holds up the accepting loop.
core::Result<std::unique_ptr<Listener>> NewListener(std::unique_ptr<Listener> inner, const ServerConfig& config);

}  // namespace net::tls
