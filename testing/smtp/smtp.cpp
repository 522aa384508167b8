/*
 * Runs the mail sink as a child process and reads what it saw from files. Start makes a fresh
 * directory, puts a certificate in it if STARTTLS is wanted, launches the script and waits for its
 * port. Connections polls that directory for one JSON file per connection, and the destructor
 * stops the child before removing the directory it writes to.
 */
#include "testing/smtp/smtp.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/core/clock.h"
#include "platform/json/json.h"
#include "testing/tlscert/tlscert.h"

namespace tctest::smtp {

namespace {

// These names are the keys looked up in the script's JSON, so the two have to change together.
struct messageJSON {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string data;
  std::optional<std::string> login;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("mail_from", &messageJSON::mail_from), dyn::F("rcpt_tos", &messageJSON::rcpt_tos),
                           dyn::F("data", &messageJSON::data), dyn::F("login", &messageJSON::login));
  }
};
struct connectionJSON {
  std::vector<std::string> lines;
  std::vector<messageJSON> messages;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("lines", &connectionJSON::lines), dyn::F("messages", &connectionJSON::messages));
  }
};

// Running past 30 s and exiting non-zero are reported alike, with what the child wrote to stderr.
core::Error Run(const std::vector<std::string>& argv) {
  auto c = tctest::subprocess::Child::Start(argv);
  if (!c.ok()) return c.error();
  auto st = (*c)->Wait(30 * core::Second);
  if (!st || *st != 0) return core::Errorf("%s failed: %s", argv[0], (*c)->Stderr());
  return nullptr;
}

}  // namespace

std::string ScriptPath() { return std::string(TC_SMTP_SOURCE_DIR) + "/smtp_server.py"; }

core::Result<std::unique_ptr<Server>> Server::Start(const Options& o) {
  // Owned from the start, so an early return below runs the destructor, which stops the child and
  // removes the directory as far as they exist. The constructor is private, out of reach of
  // make_unique.
  std::unique_ptr<Server> s(new Server());
  // A writable array, since mkdtemp replaces the Xs in place.
  char tmpl[] = "/tmp/tc-smtp-XXXXXX";
  if (!::mkdtemp(tmpl)) return core::errors::New("mkdtemp failed");
  s->dir_ = tmpl;
  std::vector<std::string> argv = {
      "/usr/bin/python3", ScriptPath(), "--dir",      s->dir_,    "--host",  o.host,  "--mechanisms",   o.mechanisms,
      "--user",           o.user,       "--password", o.password, "--stall", o.stall, "--login-prompt", o.login_prompt};
  if (o.starttls) {
    std::string cert = s->dir_ + "/cert.pem", key = s->dir_ + "/key.pem";
    TC_CHECK(tlscert::Write(
        {.common_name = o.cert_name, .alt_names = "DNS:" + o.cert_name, .key = tlscert::Key::kRSA2048}, cert, key));
    argv.insert(argv.end(), {"--cert", cert, "--key", key});
  }
  auto child = tctest::subprocess::Child::Start(argv);
  if (!child.ok()) return child.error();
  s->child_ = std::move(*child);
  // The first line tells the port and that the server is up: "PORT 2525" gives 2525 from offset 5.
  // Silence for 20 s or any other line is a failed start, and the child is killed and waited for
  // before its stderr goes into the error.
  auto line = s->child_->ReadLine(20 * core::Second);
  if (!line || line->rfind("PORT ", 0) != 0) {
    s->child_->Kill(SIGKILL);
    (void)s->child_->Wait(5 * core::Second);
    return core::Errorf("the mail sink did not start: %s", s->child_->Stderr());
  }
  s->port_ = std::stoi(line->substr(5));
  return s;
}

Server::~Server() {
  if (child_) {
    child_->Kill(SIGTERM);
    // A child that ignores SIGTERM for 5 s is killed outright.
    if (!child_->Wait(5 * core::Second)) {
      child_->Kill(SIGKILL);
      (void)child_->Wait(5 * core::Second);
    }
  }
  if (!dir_.empty()) (void)Run({"/bin/rm", "-rf", dir_});
}

// n is a minimum, so more may be returned. When the limit passes, the result is whatever has
// arrived, with no error. The file numbers are compared as integers, which puts conn-10 after
// conn-9.
std::vector<Connection> Server::Connections(size_t n, core::Duration limit) {
  auto until = core::Now().Add(limit);
  std::vector<std::string> names;
  for (;;) {
    names.clear();
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Lets "conn-12.json" through and keeps out the certificate and key in the same directory.
        if (name.rfind("conn-", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".json")
          names.push_back(name);
      }
      ::closedir(d);
    }
    if (names.size() >= n || core::Now().After(until)) break;
    core::SleepFor(20 * core::Millisecond);
  }
  // conn-<k>.json in the order k was given.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a.substr(5)) < std::stoi(b.substr(5)); });
  std::vector<Connection> out;
  for (const auto& name : names) {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    connectionJSON c;
    // A true value is an error. The unreadable file is left out, so the result can be shorter than
    // the list of names.
    if (json::Unmarshal(ss.str(), c)) continue;
    Connection conn{c.lines, {}};
    for (auto& m : c.messages) conn.messages.push_back({m.mail_from, m.rcpt_tos, m.data, m.login});
    out.push_back(std::move(conn));
  }
  return out;
}

}  // namespace tctest::smtp
