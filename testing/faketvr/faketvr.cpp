/*
 * Plays a tunnel server and the agents behind it on one HTTP server. Serve sends kConnectionsPath
 * to ServeConnections, which answers from the connections added by Connect, and treats every other
 * path as an agent call to be recorded and given its scripted reply. As listed connections default
 * to this server's own address, a client that follows the list comes back to Serve. Request
 * handlers and test calls share all state under mu_.
 */
#include "testing/faketvr/faketvr.h"

#include <algorithm>

#include "local-tarvocloud/model/tunnel_fields.h"
#include "platform/core/clock.h"
#include "platform/json/json.h"

namespace tctest::faketvr {

namespace model = local_tarvocloud::model;
using tctest::fakehttp::Reply;
using tctest::fakehttp::Seen;

Server::Server() {
  http_.AnswerWith([this](const Seen& s) { return Serve(s); });
}

void Server::Connect(int64_t domain_id, model::ConnectionInfo c) {
  core::MutexLock l(mu_);
  auto& list = conns_[domain_id];
  // The number is the count of connections the domain has already, so the third one for 17 gets
  // "17_2". Disconnect erases the whole list, after which numbering starts at 0 again.
  if (c.ConnKey.empty()) c.ConnKey = std::to_string(domain_id) + "_" + std::to_string(list.size());
  if (c.ID.empty()) c.ID = std::to_string(domain_id);
  if (c.TVRInstanceS2SAddress.empty()) c.TVRInstanceS2SAddress = http_.Addr();
  if (c.TVRInstanceAddress.empty()) c.TVRInstanceAddress = http_.Addr();
  list.push_back(std::move(c));
}

void Server::Disconnect(int64_t domain_id) {
  core::MutexLock l(mu_);
  conns_.erase(domain_id);
}

void Server::SetDown(bool down) {
  core::MutexLock l(mu_);
  down_ = down;
}

void Server::Answer(const std::string& path, Reply r) {
  core::MutexLock l(mu_);
  replies_[path] = std::move(r);
}

void Server::SetAgentDelay(core::Duration d) {
  core::MutexLock l(mu_);
  agent_delay_ = d;
}

int Server::MostConcurrentAgentCalls() const {
  core::MutexLock l(mu_);
  return most_in_flight_;
}

std::vector<std::string> Server::KeysOf(std::string_view path) const {
  core::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_)
    if (c.path == path) out.push_back(c.conn_key);
  return out;
}

std::vector<Call> Server::Calls() const {
  core::MutexLock l(mu_);
  return calls_;
}

std::vector<std::vector<int64_t>> Server::Listed() const {
  core::MutexLock l(mu_);
  return listed_;
}

// Forgets only the recorded calls and lists; connections, scripted replies, the delay and the
// concurrency peak stay.
void Server::Clear() {
  core::MutexLock l(mu_);
  calls_.clear();
  listed_.clear();
}

Reply Server::Serve(const Seen& s) {
  if (s.path == kConnectionsPath) return ServeConnections(s);
  Reply reply;
  core::Duration delay;
  {
    core::MutexLock l(mu_);
    calls_.push_back(
        Call{s.method, s.path, s.raw_query, std::string(s.header.Get(std::string(kConnKeyHeader))), s.body});
    // Counted on arrival and taken back after the delay, so two calls whose delays overlap raise
    // the peak to 2.
    most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
    auto it = replies_.find(s.path);
    reply = it != replies_.end() ? it->second : Reply{.body = "{}"};
    delay = agent_delay_;
  }
  // Sleeps without the lock, otherwise calls would queue on mu_ and never overlap. The reply was
  // copied before, so a script changed meanwhile affects later calls only.
  if (delay > core::Duration{}) core::SleepFor(delay);
  core::MutexLock l(mu_);
  in_flight_--;
  return reply;
}

Reply Server::ServeConnections(const Seen& s) {
  core::MutexLock l(mu_);
  // Requests refused here or for bad JSON are not added to listed_.
  if (down_) return Reply{.status = 503, .body = R"({"error":"tunnel server unavailable"})"};
  model::TVRDomainConnectionParam p;
  if (core::Error err = json::Unmarshal(s.body, p)) return Reply{.status = 400, .body = "{}"};
  std::vector<int64_t> ids = p.DomainIDs.value_or(std::vector<int64_t>{});
  listed_.push_back(ids);
  model::TVRDomainConnectionResponse out;
  // Makes the list present even when no domain matches, so the client gets an empty list and not a
  // missing one.
  out.DomainConnections.emplace();
  for (int64_t id : ids) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    model::DomainConnectionInfo d;
    d.ID = std::to_string(id);
    // Sorting works on a copy, so the stored order stays that of the Connect calls.
    std::vector<model::ConnectionInfo> list = it->second;
    // Connections without a failed request first, then the oldest failure first.
    if (p.NeedSort)
      std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        // Zero means no failure and must not count as the oldest: 200, 100, 0 sorts to 0, 100,
        // 200. Equal times keep their order, as the sort is stable.
        if ((a.HTTPErrTimestamp == 0) != (b.HTTPErrTimestamp == 0)) return a.HTTPErrTimestamp == 0;
        return a.HTTPErrTimestamp < b.HTTPErrTimestamp;
      });
    d.Connections = std::move(list);
    out.DomainConnections->push_back(std::move(d));
  }
  return Reply{.body = json::Marshal(out)};
}

}  // namespace tctest::faketvr
