#pragma once
// The service locator and the context services receive. Services never hold each other;
// each reaches the others and the shared resources through Services. Only names are
// needed here: a caller includes the interface header of the service it calls.
//
// Missing records: the locator looks nothing up; an accessor gives the instance in its slot,
// null for a slot that start-up left empty (RedisPool without a Redis address). Concurrency:
// Services is shared by every thread and its accessors only read; setters and replacers run
// while nothing is served. A DBContext belongs to the one thread that serves its request or
// unit of work.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "local-tarvocloud/model/context_fwd.h"
#include "platform/core/result.h"
#include "platform/ctx/ctx.h"

namespace local_tarvocloud::model {

#define TC_SERVICE(accessor, interface) class interface;
#include "local-tarvocloud/model/services.def"

// The Diffie-Hellman group of the domain-add flow, big integers as decimal text.
struct DhParams {
  std::string P, G;
};

// One slot per service of the list: what a container holds and its setters write.
struct ServiceSlots {
#define TC_SERVICE(accessor, interface) std::shared_ptr<model::interface> accessor;
#include "local-tarvocloud/model/services.def"
};

// The service locator. Accessors only read; setters and replacers run while nothing is served.
class Services {
 public:
  virtual ~Services() = default;
  template <class T>
  using Ptr = std::shared_ptr<T>;

#define TC_SERVICE(accessor, interface) virtual Ptr<model::interface> accessor() = 0;
#define TC_SERVICE_SETTER(name, accessor) virtual void name(decltype(ServiceSlots::accessor) s) = 0;
// Returns what puts the previous instance back.
#define TC_SERVICE_REPLACER(name, accessor) virtual std::function<void()> name(decltype(ServiceSlots::accessor) s) = 0;
#include "local-tarvocloud/model/services.def"

  // ---- shared resources ----
  virtual util::config::Config& Config() = 0;
  // A fresh context for background work over the first given context (background when none).
  virtual std::unique_ptr<TVCContext> CreateContext(std::optional<ctx::Context> c = std::nullopt) = 0;
  // A fresh public value of the Diffie-Hellman group, base64 URL text with padding; the
  // private value is not kept.
  virtual core::Result<std::string> CreateEncodedPublicA() = 0;
  virtual ::db::Pool& DB() = 0;
  virtual const model::DhParams& DhParams() = 0;
  // Runs fn in a fresh context inside one transaction scope, on the terms of
  // DBContext::DoInCurrentContext (a success without any statement is a broken invariant).
  virtual core::Error DoInNewContext(const std::function<core::Error(TVCContext&)>& fn) = 0;
  virtual const util::LogMap& LogMap() = 0;
  virtual util::metrics::BackendRegistry* Metrics() = 0;
  // Null when no Redis address is configured.
  virtual std::shared_ptr<redis::Pool> RedisPool() = 0;
  virtual const util::URLMap& URLMap() = 0;
};

// The request context as services see it: the transaction scope, and the locator it holds.
class DBContext {
 public:
  virtual ~DBContext() = default;
  virtual model::Services& Services() = 0;
  // Registers a hook of the running scope; a later hook of the same name replaces it.
  virtual void AfterCommit(const std::string& name, std::function<void()> fn) = 0;
  // Runs fn as one transaction scope: begun at the first GetTx, committed when fn
  // succeeds (then its hooks run), rolled back otherwise. A scope that succeeds must have
  // taken its transaction: one succeeding without any statement (GetTx never called) is a
  // broken invariant (core::Panic "Unable to commit because tx not created", a 500 in a
  // request, and its hooks never run). A scope that fails without a statement just returns
  // its error. Scopes do not nest: a scope begun inside another is a broken invariant too.
  virtual core::Error DoInCurrentContext(const std::function<core::Error()>& fn) = 0;
  // Whether a DoInCurrentContext scope is running, so hooks registered now run at its commit.
  virtual bool InScope() const = 0;
  virtual const ctx::Context& GetContext() const = 0;
  // The scope's transaction, begun on first use; a broken invariant outside a scope.
  virtual ::db::Tx& GetTx() = 0;
  virtual const logging::Logger& Log() const = 0;
  virtual void SetLog(logging::Logger l) = 0;
};

}  // namespace local_tarvocloud::model
