#pragma once
// The built cloud program laid out as it is deployed (nginx folder and the upload service
// beside it, an environment file), on a fresh database of the shared PostgreSQL, the shared
// Redis and streaming stand-in, with a mail sink of its own; and plain HTTP to it.
//
//   auto site = tctest::cloudsite::Site::Start({.program = TC_PROGRAM, ...});
//   auto r = (*site)->Front("GET", "/api/v1/about");
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/http/client.h"
#include "platform/http/header.h"
#include "platform/json/json.h"
#include "testing/pg/pg.h"
#include "testing/smtp/smtp.h"
#include "testing/subprocess/subprocess.h"

namespace tctest::cloudsite {

using Headers = std::map<std::string, std::string>;

struct Reply {
  int status = 0;
  http::Header header;
  std::string body;
  // The body as JSON; null when it is none.
  json::Value JSON() const;
};

struct Options {
  std::string program;    // the built cloud program
  std::string nginx_dir;  // the front web server's folder
  std::string uploader;   // the built upload service; empty: none beside it
  // More settings of the environment file; they win over the harness's own.
  std::map<std::string, std::string> env;
  // Mail templates below the template folder: relative path -> content.
  std::map<std::string, std::string> templates;
};

class Site {
 public:
  // Fails when a server it needs is missing or the program does not come up.
  static core::Result<std::unique_ptr<Site>> Start(const Options& o);
  ~Site();

  // The back end itself, the front web server and the upload service, each on a port the
  // harness picked free.
  std::string BackendURL() const { return "http://127.0.0.1:" + back_port_; }
  std::string FrontURL() const { return "http://127.0.0.1:" + front_port_; }
  std::string UploaderURL() const { return "http://127.0.0.1:" + uploader_port_; }
  const std::string& Dir() const { return dir_; }
  const std::string& DatabaseURL() const { return db_url_; }
  // The DSA key file whose public half checks the cloud's signatures.
  std::string DSAKeyFile() const { return dir_ + "/dsa.pem"; }
  // A setting as the environment file has it.
  std::string Setting(const std::string& name) const;

  // One exchange with base + target; no redirect is followed.
  Reply Do(const std::string& base, const std::string& method, const std::string& target, const std::string& body = "",
           const Headers& headers = {});
  Reply Back(const std::string& method, const std::string& target, const std::string& body = "",
             const Headers& headers = {}) {
    return Do(BackendURL(), method, target, body, headers);
  }
  Reply Front(const std::string& method, const std::string& target, const std::string& body = "",
              const Headers& headers = {}) {
    return Do(FrontURL(), method, target, body, headers);
  }

  // The mails the sink received so far whose envelope names recipient; waits up to limit for
  // at least one.
  std::vector<smtp::Message> MailsTo(const std::string& recipient, core::Duration limit = 15 * core::Second);

  // The program's output so far and the front web server's error log.
  std::string Log();

 private:
  Site() = default;
  std::unique_ptr<subprocess::Child> child_;
  std::unique_ptr<smtp::Server> smtp_;
  std::unique_ptr<pg::Database> db_, updb_;
  std::unique_ptr<http::Client> client_;
  std::map<std::string, std::string> env_;
  std::string dir_, db_url_, back_port_, front_port_, uploader_port_;
};

// A word of text that follows marker: letters, digits, '-' and '_'; empty when absent.
std::string WordAfter(const std::string& text, const std::string& marker);

}  // namespace tctest::cloudsite
