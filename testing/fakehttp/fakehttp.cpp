#include "testing/fakehttp/fakehttp.h"

#include "platform/core/mutex.h"

namespace tctest::fakehttp {

Server::Server() {
  srv_ = std::make_unique<httptest::Server>([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
}

void Server::Answer(Reply r) {
  core::MutexLock l(mu_);
  reply_ = std::move(r);
  pick_ = nullptr;
}

void Server::AnswerWith(std::function<Reply(const Seen&)> f) {
  core::MutexLock l(mu_);
  pick_ = std::move(f);
}

std::vector<Seen> Server::Requests() const {
  core::MutexLock l(mu_);
  return seen_;
}

Seen Server::Last() const {
  core::MutexLock l(mu_);
  return seen_.empty() ? Seen{} : seen_.back();
}

size_t Server::Count() const {
  core::MutexLock l(mu_);
  return seen_.size();
}

void Server::Clear() {
  core::MutexLock l(mu_);
  seen_.clear();
}

void Server::Serve(http::ResponseWriter& w, http::Request& r) {
  Seen s;
  s.method = r.method;
  s.path = r.url.path;
  s.raw_query = r.url.raw_query;
  s.header = r.header;
  s.has_body = r.content_length != 0;
  if (r.body) {
    auto b = io::ReadAll(*r.body);
    if (b.ok()) s.body = std::move(*b);
  }
  Reply reply;
  std::function<Reply(const Seen&)> pick;
  {
    core::MutexLock l(mu_);
    seen_.push_back(s);
    pick = pick_;
    reply = reply_;
  }
  // Outside the lock: a scripted reply may take its time.
  if (pick) reply = pick(s);
  if (reply.delay > core::Duration{}) core::SleepFor(reply.delay);
  if (!reply.content_type.empty()) w.Header().Set("Content-Type", reply.content_type);
  if (!reply.location.empty()) w.Header().Set("Location", reply.location);
  w.WriteHeader(reply.status);
  if (!reply.body.empty()) (void)w.Write(reply.body);
}

}  // namespace tctest::fakehttp
