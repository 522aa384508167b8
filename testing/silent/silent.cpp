/*
 * One thread polls a wake pipe, the listener and the open connections, and stores what arrives.
 * Other threads reach it through state under the mutex and a byte on the pipe: 0 ends the loop, 1
 * makes it look at closeAll_. Connections are closed by the loop itself or, once it has been
 * joined, by the destructor, so no descriptor is closed while it is being polled.
 */
#include "testing/silent/silent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/core/panic.h"

namespace tctest::silent {

Server::Server() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    core::Panic("silent server: cannot listen on loopback");
  // The bind used port 0, so the kernel chose one and getsockname wrote it into `a`.
  addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  loop_ = std::jthread([this] { Loop(); });
}

Server::~Server() {
  char b = 0;
  (void)!::write(wake_[1], &b, 1);
  loop_.join();
  core::MutexLock l(mu_);
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> Server::Received() {
  core::MutexLock l(mu_);
  return got_;
}

// Searches all the bytes of a connection, so text split over several reads is found, and a
// connection counts once however often it sent it.
int Server::SentBy(std::string_view text) {
  int n = 0;
  for (auto& s : Received())
    if (s.find(text) != std::string::npos) n++;
  return n;
}

// Only asks for the closing, which the loop does after this returns. The flag is set before the
// byte is written, so the loop finds it on waking.
void Server::CloseAll() {
  {
    core::MutexLock l(mu_);
    closeAll_ = true;
  }
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
}

void Server::Loop() {
  for (;;) {
    // Rebuilt each round because connections come and go. Slots 0 and 1 are fixed, so connections
    // start at index 2.
    std::vector<pollfd> p{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    {
      core::MutexLock l(mu_);
      for (int fd : fds_)
        if (fd >= 0) p.push_back({fd, POLLIN, 0});
    }
    if (::poll(p.data(), p.size(), -1) < 0) continue;
    if (p[0].revents) {
      char b = 0;
      if (::read(wake_[0], &b, 1) == 1 && b == 0) return;
      core::MutexLock l(mu_);
      if (closeAll_) {
        for (int& fd : fds_)
          if (fd >= 0) ::close(std::exchange(fd, -1));
        closeAll_ = false;
      }
      // The descriptors in p may just have been closed, so the round ends here and polls afresh.
      continue;
    }
    if (p[1].revents) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        core::MutexLock l(mu_);
        // fds_ and got_ grow together: index k is the same connection in both, and closing one
        // keeps its slot.
        fds_.push_back(fd);
        got_.emplace_back();
      }
    }
    for (size_t i = 2; i < p.size(); i++) {
      if (!p[i].revents) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      core::MutexLock l(mu_);
      for (size_t k = 0; k < fds_.size(); k++) {
        if (fds_[k] != p[i].fd) continue;
        if (n > 0)
          got_[k].append(buf, static_cast<size_t>(n));
        else
          ::close(std::exchange(fds_[k], -1));  // the peer has gone
      }
    }
  }
}

}  // namespace tctest::silent
