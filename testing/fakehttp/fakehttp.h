#pragma once
// A loopback server that stands in for an outside service in client tests: it keeps every
// request it received (method, path, query, headers, body) and answers each with the reply
// the test scripted, after an optional delay.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "platform/http/httptest/httptest.h"

namespace tctest::fakehttp {

struct Seen {
  std::string method;
  std::string path;       // decoded
  std::string raw_query;  // as sent, without '?'
  http::Header header;
  std::string body;
  bool has_body = false;  // a body of any length was announced
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type
  std::string body;
  core::Duration delay{};
  std::string location;  // for redirects
};

class Server {
 public:
  Server();
  // The address as "127.0.0.1:port" and as "http://127.0.0.1:port".
  const std::string& Addr() const { return srv_->Addr(); }
  const std::string& URL() const { return srv_->URL(); }

  // Every request gets this reply (or, when set, the one the function picks).
  void Answer(Reply r);
  void AnswerWith(std::function<Reply(const Seen&)> f);

  std::vector<Seen> Requests() const;
  Seen Last() const;
  size_t Count() const;
  void Clear();

 private:
  void Serve(http::ResponseWriter& w, http::Request& r);

  mutable core::Mutex mu_;
  std::vector<Seen> seen_ TC_GUARDED_BY(mu_);
  Reply reply_ TC_GUARDED_BY(mu_);
  std::function<Reply(const Seen&)> pick_ TC_GUARDED_BY(mu_);
  std::unique_ptr<httptest::Server> srv_;  // last, so it stops before the state goes
};

}  // namespace tctest::fakehttp
