#include "local-tarvocloud/tarvorp/server/conn_store.h"

#include <algorithm>
#include <list>
#include <map>
#include <set>
#include <unordered_map>

#include "local-tarvocloud/model/tunnel_fields.h"
#include "platform/core/mutex.h"
#include "platform/json/json.h"
#include "platform/redis/redis.h"

namespace local_tarvocloud::tarvorp::server {

const core::Error ErrAlreadyOnline = core::errors::New("already.online");
const core::Error ErrNotInRedis = core::errors::New("connection.not.in.redis");
const core::Error ErrItemNotExists = core::errors::New("item not exists with id ");

bool IsRecordGone(const core::Error& err) {
  return core::errors::Is(err, ErrNotInRedis) || core::errors::Is(err, ErrItemNotExists);
}

namespace {

constexpr core::Duration kLifetime = 60 * core::Second;
constexpr const char* kLifetimeMillis = "60000";
constexpr size_t kMemoryLimit = 5000;

// Compares and deletes in one step: the key may change hands between a GET and a DEL.
const redis::Script kDeleteIfSame(1,
                                  "if redis.call('GET', KEYS[1]) == ARGV[1] then "
                                  "return redis.call('DEL', KEYS[1]) end return 0");

std::string KeyOf(std::string_view domain, std::string_view key) {
  return core::Sprintf("tvrDomain:%s:%s", domain, key);
}

// The second ":"-separated field; empty when there is none.
std::string DomainIDFromKey(std::string_view key) {
  auto a = key.find(':');
  if (a == std::string_view::npos) return "";
  auto rest = key.substr(a + 1);
  return std::string(rest.substr(0, rest.find(':')));
}

void SortByErrorTime(std::vector<model::ConnectionInfo>& v) {
  std::sort(v.begin(), v.end(), [](const model::ConnectionInfo& a, const model::ConnectionInfo& b) {
    return a.HTTPErrTimestamp < b.HTTPErrTimestamp;
  });
}

class RedisConnStore : public ConnStore {
 public:
  RedisConnStore(std::shared_ptr<redis::Pool> pool, logging::Logger log, core::Clock& clock)
      : pool_(std::move(pool)), log_(std::move(log)), clock_(clock) {}

  core::Error SaveConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    auto info = ConnectionInfoOf(c);
    auto text = json::TryMarshal(info);
    if (!text.ok()) return core::Errorf("serialize connectionInfo to json: %v", text.error());
    auto key = ConnectionKey(c);
    auto l = log_.WithFields({{"redisKey", key}, {"connectionInfo", logging::RawJSON{*text}}});
    auto r = pool_->Do(cx, {"SET", key, *text, "PX", kLifetimeMillis, "NX"});
    if (!r.ok()) {
      l.WithError(r.error()).Error("connection saved to redis store");
      return r.error();
    }
    if (r->IsNil()) {
      l.WithError(ErrAlreadyOnline).Debug("connection saved to redis store");
      return ErrAlreadyOnline;
    }
    l.Debug("connection saved to redis store");
    return nullptr;
  }

  core::Error ExtendConnectionInfoTTL(const ctx::Context& cx, const StoredConn& c) override {
    auto r = pool_->Do(cx, {"PEXPIRE", ConnectionKey(c), kLifetimeMillis});
    if (!r.ok()) return r.error();
    if (r->type != redis::Reply::kInteger)
      return core::Errorf("unable to get int from redis response: %v", r->str.empty() ? "<nil>" : r->str);
    if (r->integer == 0) return ErrNotInRedis;
    return nullptr;
  }

  core::Error DeleteConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    if (c.domainInfo.DomainID.empty()) return nullptr;
    auto r = pool_->Do(cx, {"DEL", ConnectionKey(c)});
    return r.ok() ? nullptr : r.error();
  }

  core::Error DeleteSavedConnectionInfo(const ctx::Context& cx, const StoredConn& c) override {
    if (c.domainInfo.DomainID.empty()) return nullptr;
    auto text = json::TryMarshal(ConnectionInfoOf(c));
    if (!text.ok()) return nullptr;  // nothing of it was saved either
    auto r = kDeleteIfSame.Do(cx, *pool_, {ConnectionKey(c), *text});
    return r.ok() ? nullptr : r.error();
  }

  // GET, then SET ... XX KEEPTTL: the record keeps whatever lifetime it has, also one that
  // a renewal gave it in between, and a record deleted meanwhile is not brought back.
  core::Error MarkConnInfoAsError(const ctx::Context& cx, const StoredConn& c) override {
    auto key = ConnectionKey(c);
    auto got = pool_->Do(cx, {"GET", key});
    core::Error err;
    model::ConnectionInfo info;
    if (!got.ok()) {
      err = got.error();
    } else if (got->IsNil()) {
      err = core::errors::New("not found");
    } else {
      err = json::Unmarshal(got->str, info);
    }
    if (err) return core::Errorf("failed get conn info for conn: %s with err: %v", c.Key, err);
    info.HTTPErrTimestamp = clock_.Now().UnixNano();
    auto set = pool_->Do(cx, {"SET", key, json::Marshal(info), "XX", "KEEPTTL"});
    if (!set.ok()) {
      err = set.error();
    } else if (set->IsNil()) {
      err = core::Errorf("conn with key: %s not found", c.Key);
    }
    if (err) return core::Errorf("failed update conn info for conn: %s with err: %v", c.Key, err);
    return nullptr;
  }

  core::Result<DomainConnections> GetConnectionInfosByIDs(const ctx::Context& cx, const std::vector<std::string>& ids,
                                                          bool sortByErrorTime) override {
    std::vector<model::DomainConnectionInfo> out;
    for (const auto& id : ids) {
      auto keys = redis::Strings(pool_->Do(cx, {"KEYS", KeyOf(id, "*")}));
      if (!keys.ok()) return keys.error();
      if (keys->empty()) continue;
      std::vector<std::string> args{"MGET"};
      args.insert(args.end(), keys->begin(), keys->end());
      auto r = pool_->Do(cx, args);
      if (!r.ok()) return r.error();
      if (r->type != redis::Reply::kArray) return core::errors::New("unexpected reply to MGET");
      std::vector<model::ConnectionInfo> conns;
      for (const auto& el : r->elements) {
        if (el.type != redis::Reply::kString) continue;  // expired between KEYS and MGET
        model::ConnectionInfo info;
        if (auto e = json::Unmarshal(el.str, info)) return e;
        conns.push_back(std::move(info));
      }
      if (sortByErrorTime) SortByErrorTime(conns);
      out.push_back({id, std::move(conns)});
    }
    return DomainConnections(std::move(out));
  }

  core::Result<DomainConnections> GetAllConnectionInfos(const ctx::Context& cx) override {
    auto keys = redis::Strings(pool_->Do(cx, {"KEYS", "tvrDomain:*"}));
    if (!keys.ok()) return keys.error();
    std::set<std::string> ids;
    for (const auto& k : *keys) ids.insert(DomainIDFromKey(k));
    return GetConnectionInfosByIDs(cx, std::vector<std::string>(ids.begin(), ids.end()), false);
  }

 private:
  std::shared_ptr<redis::Pool> pool_;
  logging::Logger log_;
  core::Clock& clock_;
};

class InMemoryConnStore : public ConnStore {
 public:
  explicit InMemoryConnStore(core::Clock& clock) : clock_(clock) {}

  core::Error SaveConnectionInfo(const ctx::Context&, const StoredConn& c) override {
    auto key = ConnectionKey(c);
    auto now = clock_.Now();
    core::WriterLock l(mu_);
    auto it = records_.find(key);
    if (it != records_.end() && Live(it->second, now)) return ErrAlreadyOnline;
    records_[key] = Entry{ConnectionInfoOf(c), now.Add(kLifetime)};
    auto& keys = index_[c.domainInfo.DomainID];
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    // Only expired records make room: a live one is never dropped to fit the limit.
    if (records_.size() > kMemoryLimit) DropExpiredLocked(now);
    return nullptr;
  }

  core::Error ExtendConnectionInfoTTL(const ctx::Context&, const StoredConn& c) override {
    auto now = clock_.Now();
    core::WriterLock l(mu_);
    auto it = records_.find(ConnectionKey(c));
    if (it == records_.end() || !Live(it->second, now))
      return core::Errorf("%w%s", ErrItemNotExists, c.domainInfo.DomainID);
    it->second.expires = now.Add(kLifetime);
    return nullptr;
  }

  core::Error DeleteConnectionInfo(const ctx::Context&, const StoredConn& c) override {
    if (c.domainInfo.DomainID.empty()) return nullptr;
    core::WriterLock l(mu_);
    EraseLocked(ConnectionKey(c), c.domainInfo.DomainID);
    return nullptr;
  }

  core::Error DeleteSavedConnectionInfo(const ctx::Context&, const StoredConn& c) override {
    if (c.domainInfo.DomainID.empty()) return nullptr;
    auto key = ConnectionKey(c);
    auto mine = json::Marshal(ConnectionInfoOf(c));
    core::WriterLock l(mu_);
    auto it = records_.find(key);
    if (it != records_.end() && json::Marshal(it->second.info) == mine) EraseLocked(key, c.domainInfo.DomainID);
    return nullptr;
  }

  core::Error MarkConnInfoAsError(const ctx::Context&, const StoredConn& c) override {
    auto now = clock_.Now();
    core::WriterLock l(mu_);
    auto it = records_.find(ConnectionKey(c));
    if (it == records_.end() || !Live(it->second, now))
      return core::Errorf("failed get conn info for conn: %s conn info not fo", c.Key);
    it->second.info.HTTPErrTimestamp = now.UnixNano();
    return nullptr;
  }

  core::Result<DomainConnections> GetConnectionInfosByIDs(const ctx::Context&, const std::vector<std::string>& ids,
                                                          bool sortByErrorTime) override {
    auto now = clock_.Now();
    core::ReaderLock l(mu_);
    return Lookup(ids, sortByErrorTime, now);
  }

  core::Result<DomainConnections> GetAllConnectionInfos(const ctx::Context&) override {
    auto now = clock_.Now();
    core::ReaderLock l(mu_);
    std::vector<std::string> ids;
    for (const auto& [id, keys] : index_) ids.push_back(id);
    return Lookup(ids, false, now);
  }

 private:
  struct Entry {
    model::ConnectionInfo info;
    core::Time expires;
  };
  static bool Live(const Entry& e, core::Time now) { return now.Before(e.expires); }

  DomainConnections Lookup(const std::vector<std::string>& ids, bool sortByErrorTime, core::Time now) const
      TC_REQUIRES_SHARED(mu_) {
    DomainConnections out;
    for (const auto& id : ids) {
      auto ix = index_.find(id);
      if (ix == index_.end()) continue;
      std::vector<model::ConnectionInfo> conns;
      for (const auto& key : ix->second) {
        auto it = records_.find(key);
        if (it != records_.end() && Live(it->second, now)) conns.push_back(it->second.info);
      }
      if (sortByErrorTime) SortByErrorTime(conns);
      if (!out) out.emplace();
      out->push_back({id, std::move(conns)});
    }
    return out;
  }

  void EraseLocked(const std::string& key, const std::string& domain) TC_REQUIRES(mu_) {
    records_.erase(key);
    auto ix = index_.find(domain);
    if (ix == index_.end()) return;
    std::erase(ix->second, key);
    if (ix->second.empty()) index_.erase(ix);
  }

  void DropExpiredLocked(core::Time now) TC_REQUIRES(mu_) {
    std::vector<std::pair<std::string, std::string>> gone;
    for (const auto& [key, e] : records_)
      if (!Live(e, now)) gone.emplace_back(key, e.info.ID);
    for (const auto& [key, domain] : gone) EraseLocked(key, domain);
  }

  core::Clock& clock_;
  mutable core::SharedMutex mu_;
  std::unordered_map<std::string, Entry> records_ TC_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> index_ TC_GUARDED_BY(mu_);  // domain id to its keys, in saving order
};

}  // namespace

std::string ConnectionKey(const StoredConn& c) { return KeyOf(c.domainInfo.DomainID, c.Key); }

model::ConnectionInfo ConnectionInfoOf(const StoredConn& c) {
  model::ConnectionInfo i;
  i.ID = c.domainInfo.DomainID;
  i.ConnKey = c.Key;
  i.PublicHost = c.publicHost;
  i.PathPrefix = "/" + c.tvrserverPrefix + "/" + c.Key;
  i.PublicAddr = c.publicHost + "/" + c.tvrserverPrefix + "/" + c.Key;
  i.PrivateURLPrefixes = c.domainInfo.PrivateURLPrefixes;
  i.TVRInstanceS2SAddress = c.tvrInstanceS2SAddress;
  i.TVRInstanceAddress = c.tvrInstanceAddress;
  i.DomainInfoMsg = c.domainInfo;
  i.DomainInfoMsg->SignToken.clear();
  i.DomainInfoMsg->AuthToken.clear();
  i.NameTvrServer = c.tvrserverPrefix;
  return i;
}

std::shared_ptr<ConnStore> NewRedisConnStore(std::shared_ptr<redis::Pool> pool, logging::Logger log,
                                             core::Clock& clock) {
  return std::make_shared<RedisConnStore>(std::move(pool), std::move(log), clock);
}

std::shared_ptr<ConnStore> NewInMemoryConnStore(core::Clock& clock) {
  return std::make_shared<InMemoryConnStore>(clock);
}

}  // namespace local_tarvocloud::tarvorp::server
