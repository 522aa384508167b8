#pragma once
// The mail sink of testing/smtp/smtp_server.py (Debian's python3-aiosmtpd) in a child
// process on a free loopback port, with what each client did.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "testing/subprocess/subprocess.h"

namespace tctest::smtp {

struct Options {
  std::string host = "127.0.0.1";
  std::string mechanisms = "PLAIN,LOGIN";  // announced AUTH mechanisms, "none" for no AUTH
  bool starttls = true;                    // offer STARTTLS with a fresh self-signed certificate
  std::string cert_name = "localhost";     // the certificate's subject and DNS name
  std::string user = "user", password = "secret";
  std::string stall = "none";  // "greeting" or "data": never answer there
  std::string login_prompt = "Username:";
};

struct Message {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string data;  // the raw DATA, dots unstuffed, CRLF kept
  std::optional<std::string> login;
};

struct Connection {
  std::vector<std::string> lines;  // the client's command lines, message lines left out
  std::vector<Message> messages;
};

class Server {
 public:
  static core::Result<std::unique_ptr<Server>> Start(const Options& o = {});
  ~Server();
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }
  // The connections that ended, in order; waits up to limit for at least n.
  std::vector<Connection> Connections(size_t n = 1, core::Duration limit = 10 * core::Second);

 private:
  Server() = default;
  std::unique_ptr<tctest::subprocess::Child> child_;
  std::string dir_;
  int port_ = 0;
};

// The path of the server script, for other programs (the benchmark's peer) to start.
std::string ScriptPath();

}  // namespace tctest::smtp
