#pragma once
// A loopback TCP server that accepts every connection and reads what it is sent, and never
// writes a byte: a server that has hung after its accept. It keeps what each connection sent.
#include <string>
#include <thread>
#include <vector>

#include "platform/core/mutex.h"

namespace tctest::silent {

class Server {
 public:
  Server();
  // Closes every connection, so that clients still waiting see the end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:<port>"
  std::string Addr() const { return addr_; }
  // The bytes each connection has sent so far, in the order of their accept.
  std::vector<std::string> Received();
  // How many connections have sent text so far.
  int SentBy(std::string_view text);
  // Closes the connections open now (new ones are still taken).
  void CloseAll();

 private:
  void Loop();
  std::string addr_;
  int listener_ = -1, wake_[2] = {-1, -1};
  core::Mutex mu_;
  std::vector<int> fds_ TC_GUARDED_BY(mu_);  // -1 once closed
  std::vector<std::string> got_ TC_GUARDED_BY(mu_);
  bool closeAll_ TC_GUARDED_BY(mu_) = false;
  std::jthread loop_;
};

}  // namespace tctest::silent
