#include "testing/netns/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/strings.h"
#include "platform/proc/proc.h"

namespace tctest::netns {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNamespaces = "/run/netns";
// Names carry the owner's pid, so that whoever comes next can tell what a dead process left.
constexpr std::string_view kNamePrefix = "tcpeer-";
constexpr std::string_view kLinkPrefix = "tce";
// 198.18.0.0/15 as /30s: 32,768 of them.
constexpr uint32_t kRangeBase = (198u << 24) | (18u << 16);
constexpr uint32_t kSubnets = 1u << 15;

core::Error IP(const std::vector<std::string>& args) {
  auto c = proc::Start({.path = kIp, .args = args, .new_group = false, .stderr_limit = 4096});
  if (!c.ok()) return core::Errorf("%s: %v", kIp, c.error());
  if (core::Error e = (*c)->Wait())
    return core::Errorf("ip %s: %v: %s", core::strings::Join(args, " "), e, core::strings::TrimSpace((*c)->Stderr()));
  return nullptr;
}

// The pid in "<prefix><pid><sep>...", 0 when the name is not one of ours.
pid_t OwnerOf(std::string_view name, std::string_view prefix, char sep) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  size_t end = name.find(sep);
  if (end == 0 || end == std::string_view::npos || end > 9) return 0;
  pid_t pid = 0;
  for (char ch : name.substr(0, end)) {
    if (ch < '0' || ch > '9') return 0;
    pid = pid * 10 + (ch - '0');
  }
  return pid;
}

bool Ended(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// What processes that are gone left behind: their namespaces (with them the veth pairs) and
// any host end whose namespace went first.
void RemoveLeftovers() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(kNamespaces, ec)) {
    std::string name = e.path().filename();
    if (Ended(OwnerOf(name, kNamePrefix, '-'))) (void)IP({"netns", "delete", name});
  }
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    std::string name = e.path().filename();
    if (Ended(OwnerOf(name, kLinkPrefix, 'h'))) (void)IP({"link", "delete", name});
  }
}

std::set<uint32_t> HostAddresses() {
  std::set<uint32_t> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
      out.insert(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
  ::freeifaddrs(list);
  return out;
}

std::string Dotted(uint32_t a) {
  in_addr in{htonl(a)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

// Held while names and addresses are picked and made, so that processes starting at once
// never pick the same.
class MakeLock {
 public:
  MakeLock() {
    fd_ = ::open("/tmp/tc-netns.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~MakeLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace

core::Result<std::unique_ptr<Peer>> Peer::Make() {
  static std::atomic<int> made{0};
  const int seq = made++;
  const pid_t pid = ::getpid();
  MakeLock lock;
  RemoveLeftovers();
  std::set<uint32_t> taken = HostAddresses();
  uint32_t subnet = 0;
  bool found = false;
  for (uint32_t i = 0; i < kSubnets && !found; i++) {
    subnet = kRangeBase + 4 * ((static_cast<uint32_t>(pid) * 7 + static_cast<uint32_t>(seq) + i) % kSubnets);
    found = !taken.contains(subnet + 1) && !taken.contains(subnet + 2);
  }
  if (!found) return core::errors::New("no free /30 left in 198.18.0.0/15");
  auto p = std::unique_ptr<Peer>(new Peer());
  p->name_ = core::Sprintf("%s%d-%d", kNamePrefix, int64_t{pid}, int64_t{seq});
  p->host_link_ = core::Sprintf("%s%dh%d", kLinkPrefix, int64_t{pid}, int64_t{seq});
  const std::string peer_link = core::Sprintf("%s%dp%d", kLinkPrefix, int64_t{pid}, int64_t{seq});
  p->host_ = Dotted(subnet + 1);
  p->peer_ = Dotted(subnet + 2);
  const std::vector<std::vector<std::string>> steps = {
      {"netns", "add", p->name_},
      {"link", "add", p->host_link_, "type", "veth", "peer", "name", peer_link, "netns", p->name_},
      {"addr", "add", p->host_ + "/30", "dev", p->host_link_},
      {"link", "set", p->host_link_, "up"},
      {"-n", p->name_, "addr", "add", p->peer_ + "/30", "dev", peer_link},
      {"-n", p->name_, "link", "set", peer_link, "up"},
      {"-n", p->name_, "link", "set", "lo", "up"},
  };
  for (const auto& s : steps)
    if (core::Error e = IP(s)) return e;  // the destructor takes away what was made
  p->fd_ = ::open((std::string(kNamespaces) + "/" + p->name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (p->fd_ < 0) return core::Errorf("open the namespace %s: %s", p->name_, net::ErrnoText(errno));
  return p;
}

Peer::~Peer() {
  if (fd_ >= 0) ::close(fd_);
  // The namespace takes its end of the pair with it, and that end the other, once the kernel
  // lets it go: deleting the host end here instead would wait (10 s and more) for sockets
  // still closing towards a peer that never read.
  if (!name_.empty() && std::filesystem::exists(std::string(kNamespaces) + "/" + name_)) {
    (void)IP({"netns", "delete", name_});
  } else if (!host_link_.empty() && std::filesystem::exists("/sys/class/net/" + host_link_)) {
    (void)IP({"link", "delete", host_link_});  // made before its namespace failed
  }
}

std::string Peer::HostEnd(std::string_view address) const {
  auto hp = net::SplitHostPort(address);
  return net::JoinHostPort(host_, hp.ok() ? hp->second : std::string(address));
}

core::Error Peer::Run(const std::function<void()>& fn) const {
  core::Error err;
  std::thread t([&] {
    if (::setns(fd_, CLONE_NEWNET) != 0) {
      err = core::Errorf("enter the namespace %s: %s", name_, net::ErrnoText(errno));
      return;
    }
    fn();
  });
  t.join();
  return err;
}

core::Result<std::unique_ptr<net::Conn>> Peer::Dial(std::string_view address, core::Duration timeout) const {
  std::optional<core::Result<std::unique_ptr<net::Conn>>> c;
  if (core::Error e = Run([&] { c.emplace(net::Dial(address, timeout)); })) return e;
  return std::move(*c);
}

Dialer Peer::Dial() const {
  return [this](std::string_view address, core::Duration timeout) { return Dial(address, timeout); };
}

}  // namespace tctest::netns
