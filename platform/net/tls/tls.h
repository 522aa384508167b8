#pragma once
// TLS over any listener's connections, server side: the certificate and key from PEM files,
// optionally client certificates verified against a file of authorities; TLS 1.2 and later,
// ECDHE with AES-GCM or ChaCha20-Poly1305, the curve P-256, HTTP/1.1 by ALPN.
#include <memory>
#include <string>
#include <vector>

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

struct ClientConfig {
  // Sent as SNI; the server's certificate must be valid for it.
  std::string server_name;
  // The only roots trusted (PEM); empty: the system's (SSL_CERT_FILE and SSL_CERT_DIR apply).
  std::string root_pem;
  // Protocols offered by ALPN ("h2"); the server may pick none.
  std::vector<std::string> alpn;
  // The whole handshake, every inner read of it together; a peer that accepts and never
  // answers would otherwise hold the dialling caller, and every call queued behind its dial.
  core::Duration handshake_timeout = 10 * core::Second;
};

// TLS as the client over conn; the handshake is done before it returns. One thread may read
// while another writes (HTTP/2 needs both at once); the TLS state is shared under a lock
// that no blocking read or write of the inner connection holds. Like a served connection, it
// passes on its inner one's descriptor (Conn::PollFd), so a reactor may wait on it instead.
core::Result<std::unique_ptr<Conn>> Client(std::unique_ptr<Conn> conn, const ClientConfig& config);
// The protocol ALPN chose on a connection made by Client, "" when none.
std::string NegotiatedProtocol(const Conn& conn);

}  // namespace net::tls
