#pragma once
// The context of one request or one unit of background work: the engine's request
// context, the service locator, a logger carrying the request's ids, and the database
// transaction of the running scope.
//
//   TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
//     TC_TRY(c.GetTx().Exec("UPDATE ..."));   // BEGIN goes out with this first statement
//     c.AfterCommit("notify", [] { ... });     // runs once, after COMMIT
//     return nullptr;
//   }));
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/request_keys.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/helper/response.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/json/json.h"
#include "platform/log/log.h"

namespace http {
class Context;
}
namespace local_tarvocloud::util {
struct ListPageParamsImpl;
}

namespace local_tarvocloud::service::helper {

// Keys of the engine context's key map (model/request_keys.h).
using model::kAuthenticatedDomainIDKey;
using model::kAuthenticatedDomainKey;
using model::kAuthenticatedFaceListKey;
using model::kAuthenticatedLPRListKey;
using model::kAuthenticatedUserIDKey;
using model::kAuthenticatedUserKey;
using model::kLoadedNodeKey;
using model::kXRequestIDKey;

// Issued with a suspicious sign-in: the tokens still go out, with this as their warning.
extern const core::Error ErrSuspiciousActivityDetected;  // "suspicious.activity.detected"

class TVCContext : public model::DBContext {
 public:
  // The context of one HTTP request.
  static std::unique_ptr<TVCContext> NewContext(http::Context& ec, model::Services& services);
  // The context of background work; carries the request id the given context holds.
  static std::unique_ptr<TVCContext> NewServiceContext(const ctx::Context& c, model::Services& services);

  ~TVCContext() override;
  TVCContext(const TVCContext&) = delete;
  TVCContext& operator=(const TVCContext&) = delete;

  // ---- transactions ----
  core::Error DoInCurrentContext(const std::function<core::Error()>& fn) override;
  // The same scope for reads that need no common snapshot: its statements go out without
  // BEGIN and COMMIT, so a request that only looks something up pays no extra round trips.
  core::Error DoReadsInCurrentContext(const std::function<core::Error()>& fn);
  ::db::Tx& GetTx() override;
  void AfterCommit(const std::string& name, std::function<void()> fn) override;
  // Commits the scope's transaction and runs its hooks; a failed COMMIT is an error.
  core::Error CommitTx();
  core::Error CommitTxIfNotErr(const core::Error& err) { return err ? err : CommitTx(); }
  // After a request: a transaction still open is rolled back, and a successful rollback
  // is reported as a broken invariant (someone forgot to commit).
  void CheckTransactionFinished();
  bool InScope() const override { return autoRollbackIsDeffered_; }
  model::Services& Services() override { return *services_; }
  const ctx::Context& GetContext() const override { return ctx_; }
  const logging::Logger& Log() const override { return log_; }
  void SetLog(logging::Logger l) override { log_ = std::move(l); }

  // ---- request data ----
  // nullptr for background work.
  http::Context* Engine() { return ec_; }
  std::string GetAuthToken() const;
  std::string GetPathStringParam(std::string_view name) const;
  // The domain of the path parameter "domainId": nullopt when it does not exist or is
  // deleted; a database failure is an error. Runs inside a scope.
  core::Result<std::optional<model::Domain>> GetDomainFromPath();
  core::Result<std::optional<model::DomainNode>> GetNodeFromPath();
  // "page[offset]" and "page[limit]" of the request, clamped.
  core::Result<util::ListPageParamsImpl> ParsePageParamsFromContextOrDefault();
  // The query parameter "type" split at every comma; empty when absent.
  std::vector<std::string> ParseDomainTypesFromContextOrDefault() const;

  // ---- authenticated objects ----
  void SetUser(const model::User& u);
  const model::User& GetUserFromContext() const;
  void SetDomain(const model::Domain& d);
  const model::Domain& GetDomainFromContext() const;
  void SetNode(const model::DomainNode& n);
  const model::DomainNode& GetNodeFromContext() const;
  void SetFaceList(const model::FaceListDescription& l);
  const model::FaceListDescription& GetFaceListFromContext() const;
  const model::FaceListDescription* GetFaceList() const;
  void SetLPRList(const model::LPRList& l);
  const model::LPRList* GetLPRList() const;
  void SetKey(const std::string& key, std::any value);
  const std::any* GetKey(std::string_view key) const;
  template <class T>
  const T* Value(std::string_view key) const {
    const std::any* a = GetKey(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  template <class T>
  void Set(const model::RequestKey<T>& key, std::type_identity_t<T> value) {
    SetKey(std::string(key.text), std::move(value));
  }
  template <class T>
  const T* Value(const model::RequestKey<T>& key) const {
    return Value<T>(key.text);
  }

  // ---- replies (request contexts only) ----
  void ResponseJSONError(const core::Error& err, bool no_log = false);
  template <class T>
  void ResponseJSONStatus(int status, const T& obj, const core::Error& err) {
    if (err) return ResponseJSONError(err);
    ResponseJSONSuccessStatus(status, obj);
  }
  template <class T>
  void ResponseJSONSuccessStatus(int status, const T& obj) {
    util::ResultHolder h;
    h.Result = std::string(util::kActionOk);
    h.SetResultObject(obj);
    h.StatusCode = status;
    WriteJSON(status, json::Marshal(h));
  }
  template <class T>
  void ResponseJSONSuccess(const T& obj) {
    ResponseJSONSuccessStatus(200, obj);
  }
  // The body the response hands over, as JSON without an envelope, with its own status.
  template <class R>
  void JSONResponseOk(const R& r) {
    auto body = r.ResponseBody();
    WriteJSON(body.HTTPStatus(), json::Marshal(body));
  }
  void String(int status, std::string_view text);
  // Tokens for a user who signed in; a suspicious sign-in still gets them, with a warning.
  void ResponseLoggedIn(const model::User& u, const std::string& client_id);
  void RedirectToOldDomainAddPage();
  void RedirectToOldDomainDropPage();
  void LogHTTPError(const core::Error& err);

 private:
  friend struct TVCContextTestPeer;
  TVCContext(http::Context* ec, model::Services& s, logging::Logger log, ctx::Context c);
  void EndScope();
  void WriteJSON(int status, const std::string& body);
  std::string RequestID() const;

  http::Context* ec_;                                  // null for background work
  std::map<std::string, std::any, std::less<>> keys_;  // the key map of background work
  model::Services* services_;
  logging::Logger log_;
  std::unique_ptr<::db::Tx> tx_;
  bool autoRollbackIsDeffered_ = false;
  bool unbracketed_ = false;  // the running scope is one of reads
  // Hooks run in the order they were first registered; a later one of the same name takes
  // the earlier one's place.
  struct AfterCommitHooks {
    std::vector<std::pair<std::string, std::function<void()>>> inOrder;
    std::map<std::string, size_t> at;
  };
  std::optional<AfterCommitHooks> afterCommitFuncs_;
  ctx::Context ctx_;
};

}  // namespace local_tarvocloud::service::helper
