/*
 * Ties one request or one unit of background work to a logger, a key map and at most one database
 * transaction at a time. A scope opened by DoInCurrentContext sets a flag that lets GetTx create
 * the transaction on first use; when the callback returns no error, CommitTx commits and then runs
 * the registered hooks, and EndScope clears the state on each way out. Setters store the
 * authenticated objects for later code, and the getters named ...FromContext panic when the object
 * is absent. Replies need an engine context, while key lookups work with or without one.
 */
#include "local-tarvocloud/service/helper/context.h"

#include <exception>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/helper/auth_reply.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/params.h"
#include "local-tarvocloud/util/url_map.h"
#include "platform/core/scope_exit.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"
#include "platform/http/engine.h"
#include "platform/http/middleware.h"

namespace local_tarvocloud::service::helper {

namespace {
// Returns a copy, so the With calls made later extend this context's logger and leave the shared
// one alone. A null entry gives a default-constructed logger.
logging::Logger BackendLogger(model::Services& s) {
  const logging::Logger* l = s.LogMap().BackendLogs();
  return l ? *l : logging::Logger();
}

// The parse error is dropped: a path value such as "x" becomes nullopt, which the path getters
// below turn into a panic.
std::optional<int64_t> ParseID(const std::string& s) {
  auto v = util::ParseInt64(s);
  return v.ok() ? std::optional<int64_t>(*v) : std::nullopt;
}

// Credentials never reach a log line: the one mask list of the request dumps.
std::string MaskedRequest(const http::Request& r) { return http::DumpRequestMasked(r); }
}  // namespace

// Keeps bare pointers to the engine context and the services, so both must outlive this object.
TVCContext::TVCContext(http::Context* ec, model::Services& s, logging::Logger log, ctx::Context c)
    : ec_(ec), services_(&s), log_(std::move(log)), ctx_(std::move(c)) {}

TVCContext::~TVCContext() = default;

// Keys are stored in the engine context itself, so a second TVCContext built on the same request
// sees what the first one set. An id already present there wins over the one in the request's
// context.
std::unique_ptr<TVCContext> TVCContext::NewContext(http::Context& ec, model::Services& services) {
  logging::Logger log = BackendLogger(services);
  // The request logger around the engine leaves the id in the request's context.
  if (!ec.Get(kXRequestIDKey))
    if (const std::string* id = ec.Ctx().Value(logging::kRequestIDKey)) model::Keep(ec, kXRequestIDKey, *id);
  if (const auto* id = model::Lookup(ec, kXRequestIDKey)) log = log.With("xRequestId", *id);
  return std::unique_ptr<TVCContext>(new TVCContext(&ec, services, std::move(log), ec.Ctx()));
}

std::unique_ptr<TVCContext> TVCContext::NewServiceContext(const ctx::Context& c, model::Services& services) {
  logging::Logger log = BackendLogger(services);
  const std::string* id = c.Value(logging::kRequestIDKey);
  if (id) log = log.With("xRequestId", *id);
  auto t = std::unique_ptr<TVCContext>(new TVCContext(nullptr, services, std::move(log), c));
  // An empty id still labels the log entries but stays out of the key map, so GetKey answers null
  // for it, just as when there is no id.
  if (id && !id->empty()) t->keys_[std::string(kXRequestIDKey)] = *id;
  return t;
}

// ---- transactions ----

core::Error TVCContext::DoInCurrentContext(const std::function<core::Error()>& fn) {
  // An inner scope would share tx_ with the outer one, and its end would reset the transaction
  // while the outer callback still runs.
  if (autoRollbackIsDeffered_) core::Panic("Nested calls of DoInCurrentContext is not allowed");
  // Registered before fn runs, so a returned error, a panic and a finished commit all pass through
  // EndScope.
  core::ScopeExit end([this] { EndScope(); });
  autoRollbackIsDeffered_ = true;
  if (core::Error err = fn()) return err;
  // A failed BEGIN fails the scope even when fn let its statement's error go: the
  // transaction answers it at commit.
  return CommitTx();
}

core::Error TVCContext::DoReadsInCurrentContext(const std::function<core::Error()>& fn) {
  // Checked here as well, before unbracketed_ changes: the check inside DoInCurrentContext would
  // come too late to keep the flag of an already running scope as it was.
  if (autoRollbackIsDeffered_) core::Panic("Nested calls of DoInCurrentContext is not allowed");
  unbracketed_ = true;
  // CommitTx ends this kind of scope too, so its hooks run, and a callback that succeeds must have
  // called GetTx.
  return DoInCurrentContext(fn);
}

// Also runs while a panic unwinds. The result of the rollback is dropped, so the caller sees the
// error or panic that ended the scope.
void TVCContext::EndScope() {
  autoRollbackIsDeffered_ = false;
  unbracketed_ = false;
  if (tx_) {
    if (!tx_->Done()) (void)tx_->Rollback();  // a connection left inside a transaction is dropped by the pool
    tx_.reset();
  } else {
    // Reached when the callback ended before its first GetTx, by error or panic, and also when it
    // succeeded without one, since CommitTx panics then.
    log_.Warn("Unable to rollback because tx not created");
  }
  // Hooks still held here belong to a scope that did not commit; dropping them keeps them from
  // running at a later commit.
  afterCommitFuncs_.reset();
}

// The first call in a scope creates the transaction and later calls return the same one. The
// reference ends with the scope, when EndScope resets tx_.
db::Tx& TVCContext::GetTx() {
  if (!autoRollbackIsDeffered_) core::Panic("GetTx calls outside of DoInCurrentContext call are not allowed");
  if (tx_) return *tx_;
  if (unbracketed_) {
    tx_ = services_->DB().Unbracketed();
    return *tx_;
  }
  // BEGIN travels with the scope's first statement. A database that refuses it is an
  // ordinary failure, answered by whoever runs the scope: the statements written against
  // this transaction and its commit fail with it.
  tx_ = services_->DB().BeginLazy();
  return *tx_;
}

void TVCContext::AfterCommit(const std::string& name, std::function<void()> fn) {
  if (!afterCommitFuncs_) afterCommitFuncs_.emplace();
  auto& hooks = *afterCommitFuncs_;
  // The size before the append is the index the new entry will get. Registering zeta, alpha, zeta
  // maps zeta to 0 and alpha to 1; the third call finds index 0 and swaps the function there, so
  // the order stays zeta, alpha.
  auto [it, added] = hooks.at.try_emplace(name, hooks.inOrder.size());
  if (added)
    hooks.inOrder.emplace_back(name, std::move(fn));
  else
    hooks.inOrder[it->second].second = std::move(fn);
}

core::Error TVCContext::CommitTx() {
  // Success without a transaction counts as a programming fault, not as an empty commit.
  if (!tx_) core::Panic("Unable to commit because tx not created");
  if (core::Error err = tx_->Commit()) return core::Errorf("commit transaction: %w", err);
  // Taken out first, so a hook runs once even if a later scope commits on this context.
  auto hooks = std::move(afterCommitFuncs_);
  // A moved-from optional still holds a value, so it needs the reset to read as "no hooks".
  afterCommitFuncs_.reset();
  if (!hooks) return nullptr;
  for (auto& [name, hook] : hooks->inOrder) {
    log_.With("hook", name).Debug("running after commit hook");
    // The data is committed: a failing hook cannot undo that, so it must not turn the
    // request into a failure. It is logged, and the other hooks still run.
    try {
      // The scope flag is still set at this point, so a hook that opens a scope on this same
      // context meets the nesting panic, which is caught and logged below.
      hook();
    } catch (const std::exception& e) {
      log_.With("hook", name).With("error", std::string(e.what())).Error("after commit hook failed");
    }
  }
  return nullptr;
}

void TVCContext::CheckTransactionFinished() {
  if (!tx_) return;
  // A finished transaction and a failed rollback both count as errors and pass quietly; a rollback
  // that works proves that work was left open. tx_ is reset before the panic, so a second call
  // returns at once.
  core::Error err = tx_->Done() ? db::ErrTxDone : tx_->Rollback();
  tx_.reset();
  if (!err)
    core::Panic("Transaction rollbacked successfully that means that TarvoCloud team forgot to commit transaction");
}

// ---- request data ----

std::string TVCContext::GetAuthToken() const {
  if (!ec_) return "";
  std::string h = ec_->GetHeader("Authorization");
  if (!h.empty()) {
    // Cuts the first "Bearer " wherever it stands, 7 being its length: "Other Bearer abc" gives
    // "Other abc", and a plain "abc" is returned unchanged.
    if (auto pos = h.find("Bearer "); pos != std::string::npos) h.erase(pos, 7);
    return h;
  }
  return ec_->Query("authToken");
}

std::string TVCContext::GetPathStringParam(std::string_view name) const { return ec_ ? ec_->Param(name) : ""; }

core::Result<std::optional<model::Domain>> TVCContext::GetDomainFromPath() {
  auto id = ParseID(GetPathStringParam("domainId"));
  if (!id) core::Panic("domain not in path");
  return services_->DomainService()->FindByID(*this, *id);
}

core::Result<std::optional<model::DomainNode>> TVCContext::GetNodeFromPath() {
  auto id = ParseID(GetPathStringParam("nodeId"));
  if (!id) core::Panic("node not in path");
  return services_->DomainService()->FindNodeByID(*this, *id);
}

std::vector<std::string> TVCContext::ParseDomainTypesFromContextOrDefault() const {
  if (!ec_) return {};
  auto v = ec_->GetQuery("type");
  if (!v) return {};
  // Empty pieces are kept: "vms/on-site,,vms/managed" gives three entries, the middle one empty.
  auto types = core::strings::Split(*v, ",");
  return {types.begin(), types.end()};
}

// ---- authenticated objects ----

void TVCContext::SetKey(const std::string& key, std::any value) {
  if (ec_)
    ec_->Set(key, std::move(value));
  else
    keys_[key] = std::move(value);
}

// For background work the pointer aims into keys_; setting the same key again destroys the old
// value and ends references taken from it.
const std::any* TVCContext::GetKey(std::string_view key) const {
  if (ec_) return ec_->Get(key);
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void TVCContext::SetUser(const model::User& u) {
  Set(kAuthenticatedUserKey, u);
  // Stored on its own as well, because LogHTTPError reads the id without the user.
  Set(kAuthenticatedUserIDKey, u.ID);
  // For the request logger around the engine, which reads it once the request is served.
  if (ec_) http::RecordAttribute(ec_->Ctx(), std::string(kAuthenticatedUserIDKey), u.ID);
  log_ = log_.With("userId", u.ID);
}

const model::User& TVCContext::GetUserFromContext() const {
  const auto* u = Value(kAuthenticatedUserKey);
  if (!u) core::Panic("User not exists in context");
  return *u;
}

void TVCContext::SetDomain(const model::Domain& d) {
  Set(kAuthenticatedDomainKey, d);
  Set(kAuthenticatedDomainIDKey, d.ID);
  if (ec_) http::RecordAttribute(ec_->Ctx(), std::string(kAuthenticatedDomainIDKey), d.ID);
  log_ = log_.With("domainId", std::to_string(d.ID));
}

const model::Domain& TVCContext::GetDomainFromContext() const {
  const auto* d = Value(kAuthenticatedDomainKey);
  if (!d) core::Panic("Domain not exists in context");
  return *d;
}

void TVCContext::SetNode(const model::DomainNode& n) {
  Set(kLoadedNodeKey, n);
  log_ = log_.With("nodeId", n.ID);
}

const model::DomainNode& TVCContext::GetNodeFromContext() const {
  const auto* n = Value(kLoadedNodeKey);
  if (!n) core::Panic("Node not exists in context");
  return *n;
}

void TVCContext::SetFaceList(const model::FaceListDescription& l) { Set(kAuthenticatedFaceListKey, l); }

const model::FaceListDescription& TVCContext::GetFaceListFromContext() const {
  const auto* l = GetFaceList();
  if (!l) core::Panic("face list not exists in context");
  return *l;
}

// The form for callers to whom a missing list is an ordinary case; GetFaceListFromContext adds the
// panic.
const model::FaceListDescription* TVCContext::GetFaceList() const { return Value(kAuthenticatedFaceListKey); }

void TVCContext::SetLPRList(const model::LPRList& l) { Set(kAuthenticatedLPRListKey, l); }

const model::LPRList* TVCContext::GetLPRList() const { return Value(kAuthenticatedLPRListKey); }

// ---- replies ----

const core::Error ErrSuspiciousActivityDetected = core::errors::New("suspicious.activity.detected");

AuthTokensResponse NewAuthTokensResponse(const model::OAuthTokens& t, const model::User&, const core::Error& err) {
  AuthTokensResponse r;
  // The status is 200 with or without err, which merely supplies the warning text.
  r.Body.Common.FillCommonFields(200);
  r.Body.ResultObject = model::AuthTokensResult{t, err ? err.Message() : std::string()};
  return r;
}

core::Result<util::ListPageParamsImpl> TVCContext::ParsePageParamsFromContextOrDefault() {
  if (!ec_) {
    util::ListPageParamsImpl p;
    p.LimitInternal = util::kDefaultPageLimit;
    return p;
  }
  return util::ParsePageParamsFromContextOrDefault(*ec_);
}

void TVCContext::ResponseLoggedIn(const model::User& u, const std::string& client_id) {
  log_.With("userId", u.ID).With("email", u.Email).Debug("User logged in");
  // Needs a request context, as the client's IP is read from the engine. An error result ends in
  // an error reply, while a warning travels with the issued tokens.
  auto issued = services_->AuthService()->GenerateTokens(*this, u, client_id, util::GetClientIP(*ec_));
  if (!issued.ok()) return ResponseJSONError(issued.error());
  JSONResponseOk(NewAuthTokensResponse(issued->Tokens, u, issued->Warning));
}

void TVCContext::RedirectToOldDomainAddPage() {
  ec_->Redirect(302, services_->URLMap().URLOldDomainAdd(ec_->Request().url));
}

void TVCContext::RedirectToOldDomainDropPage() {
  ec_->Redirect(302, services_->URLMap().URLOldDomainDrop(ec_->Request().url));
}

std::string TVCContext::RequestID() const {
  const auto* id = Value(kXRequestIDKey);
  return id ? *id : "";
}

void TVCContext::WriteJSON(int status, const std::string& body) {
  if (!ec_) core::Panic("reply written on a context without a request");
  // Set before the body is written, because headers go out ahead of it.
  if (std::string id = RequestID(); !id.empty()) ec_->Header("X-Request-Id", id);
  ec_->JSONBytes(status, body);
}

void TVCContext::String(int status, std::string_view text) {
  if (!ec_) core::Panic("reply written on a context without a request");
  ec_->String(status, text);
}

void TVCContext::ResponseJSONError(const core::Error& err, bool no_log) {
  // Keeps the handlers further along the chain from running after the error reply.
  if (ec_) ec_->Abort();
  if (!no_log) LogHTTPError(err);
  util::ResultHolder h;
  h.Result = std::string(util::kActionError);
  int status = 0;
  if (const auto* he = dynamic_cast<const util::HTTPError*>(err.get())) {
    status = he->Code;
    h.MessageKey = he->Key;
  } else if (const auto* ae = util::AsAppError(err)) {
    status = ae->HTTPStatus;
    h.MessageKey = ae->ErrorStr;
    h.Params = ae->Params;
  } else {
    // An error of neither kind carries no status or key, so the client gets a fixed body and the
    // message goes to the log, unless no_log is set.
    WriteJSON(500, json::Marshal(util::NewServerErrorResponse()));
    return;
  }
  // A server failure keeps its status but not its key: 503 with "x.y" is answered as 503 with
  // "internal.server.error".
  if (status >= 500) h.MessageKey = "internal.server.error";
  h.StatusCode = status;
  WriteJSON(status, json::Marshal(h));
}

void TVCContext::LogHTTPError(const core::Error& err) {
  // With returns an extended logger, so these fields belong to this entry and log_ stays as it
  // was.
  logging::Logger l = log_.With("logTag", "httpError");
  if (std::string id = RequestID(); !id.empty()) l = l.With("xRequestId", id);
  if (const auto* uid = Value(kAuthenticatedUserIDKey)) l = l.With("userId", *uid);
  if (const auto* did = Value(kAuthenticatedDomainIDKey)) l = l.With("domainId", std::to_string(*did));
  if (ec_) l = l.With("request", MaskedRequest(ec_->Request()));
  if (const auto* ae = util::AsAppError(err); ae && !ae->StackTrace.empty()) l = l.With("trace", ae->StackTrace);
  l.Warn(err.Message());
}

}  // namespace local_tarvocloud::service::helper
