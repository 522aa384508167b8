// The contents of a domain: its cameras and the tunnel devices bound into it as cameras,
// their embedded storage, domain tokens and keys for the installation, the look-up by a
// custom field, the exported-media quota, alert subscriptions and the diagnostics summary.
#include "local-tarvocloud/handler/backend/restapi/configure_api.h"
#include "local-tarvocloud/handler/backend/restapi/operations_diagnostics.h"
#include "local-tarvocloud/handler/backend/restapi/operations_domains.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/util/errors.h"
#include "platform/log/log.h"
#include "platform/openapi/errors.h"

namespace local_tarvocloud::handler::v3 {

namespace {

namespace models = backend::models;
namespace ops = restapi::domains;
namespace diag = restapi::diagnostics;

// ---- conversions ----

models::CameraInfo convertCamera(const model::DomainCamera& cam) {
  // The two kinds of camera share one response type, and DeviceDomainID tells them apart: 0 stands
  // for a camera described by its own access point and names, any other value for a bound tunnel
  // device. A device with domain 17 therefore leaves here with that id alone; access point,
  // display id, display name and groups stay unset.
  models::CameraInfo out;
  if (cam.DeviceDomainID != 0) {
    // A bound tunnel device is known by its domain only and has no group list.
    out.DeviceDomainID = cam.DeviceDomainID;
    return out;
  }
  out.AccessPoint = cam.Camera.AccessPoint;
  out.DisplayID = cam.Camera.DisplayID;
  out.DisplayName = cam.Camera.DisplayName;
  // The list is assigned even when the camera is in no group, so it is then set but empty. For a
  // tunnel device the field is never assigned and shows on the wire as "groupIds":null.
  out.GroupIds = std::vector<std::string>(cam.Camera.GroupsIDs.begin(), cam.Camera.GroupsIDs.end());
  return out;
}

// Keeps "no detector figures" apart from "zero detectors": a missing value stays missing in the
// answer, while a present one yields a total and a list of types even if that list is empty. The
// total is copied and not summed up from the types, so the two agree only as far as the source
// does.
std::optional<models::DomainObjectsAmountItems0NodesItems0AmountDetectors> convertDetectorsAmountToResponse(
    const std::optional<model::VMSDetectorsAmount>& d) {
  if (!d) return std::nullopt;
  models::DomainObjectsAmountItems0NodesItems0AmountDetectors out;
  out.Total = d->Total;
  // Types is optional in the response model; it has to be engaged before the loop goes through the
  // arrow operator, which is undefined on an empty optional.
  out.Types.emplace();
  for (const auto& t : d->Types)
    out.Types->emplace_back(
        models::DomainObjectsAmountItems0NodesItems0AmountDetectorsTypesItems0{t.Amount, t.DetectorType});
  return out;
}

// Turns the nested maps into nested lists. Map iteration fixes the order, domains by ascending id
// and nodes by name, so equal input gives equal output. A domain that is not a key of the outer
// map gets no entry, not an entry with zeros.
models::DomainObjectsAmount convertObjectsAmountMapToResponse(
    const std::map<int64_t, std::map<std::string, model::VMSObjectsAmount>>& amounts) {
  models::DomainObjectsAmount out;
  for (const auto& [domain_id, nodes] : amounts) {
    models::DomainObjectsAmountItems0 d;
    d.DomainID = domain_id;
    // Engaged up front for the same reason as the detector types; a domain whose inner map is
    // empty is then listed with an empty node list.
    d.Nodes.emplace();
    for (const auto& [name, a] : nodes) {
      models::DomainObjectsAmountItems0NodesItems0 n;
      n.Name = name;
      // Filled by position: archives first, cameras second, detectors last. An archive count of 3
      // and a camera count of 12 must be passed as 3, 12.
      n.Amount = models::DomainObjectsAmountItems0NodesItems0Amount{a.Archives, a.Cameras,
                                                                    convertDetectorsAmountToResponse(a.Detectors)};
      d.Nodes->emplace_back(std::move(n));
    }
    out.emplace_back(std::move(d));
  }
  return out;
}

// ---- who may reach a domain's cameras ----

enum class Need { kRole, kAdmin };

// Both refusals are a 403; the key tells the caller which right was wanting. kAdmin gives
// "error.not.admin.role.in.domain", kRole gives "access.not.allowed".
core::Error refused(model::TVCContext& c, Need need) {
  if (need == Need::kAdmin)
    return core::Error(util::NewHTTPError(&c.GetContext(), 403, "error.not.admin.role.in.domain",
                                          "the user does not have an admin role in this domain"));
  return core::Error(util::NewHTTPError(&c.GetContext(), 403, "access.not.allowed", "access not allowed"));
}

// Whether the user holds a current role (for kAdmin: the role "admin") in the domain.
core::Result<bool> holds(model::TVCContext& c, const model::User& u, int64_t domain_id, Need need) {
  // Only the id is filled in, so the role service gets a domain without a name or other data and
  // has to work from the id.
  model::Domain d;
  d.ID = domain_id;
  bool ok = false;
  // Errors take two steps out: TC_TRY leaves the lambda with the error, and TC_CHECK then leaves
  // this function with it. A role look-up that fails thus reaches the caller as that error and is
  // never mistaken for the answer "no role".
  TC_CHECK(c.DoInCurrentContext([&]() -> core::Error {
    c.GetTx();  // the scope ends in a commit, also when the answer needed no statement
    auto roles = c.Services().RoleService();
    ok = TC_TRY(need == Need::kAdmin ? roles->IsUserHasAdminRoleInDomain(c, d, u)
                                     : roles->IsUserHasRoleInDomain(c, d, u));
    return nullptr;
  }));
  return ok;
}

// Turns the yes or no of holds() into an error a handler can return: nullptr when the right is
// there, the 403 from refused() when it is not, and the look-up's own error when the question
// could not be answered.
core::Error require(model::TVCContext& c, const model::User& u, int64_t domain_id, Need need) {
  if (!TC_TRY(holds(c, u, domain_id, need))) return refused(c, need);
  return nullptr;
}

// A tunnel device's camera is reached through the installation it is bound to or through
// the device's own domain; the right must hold in one of them.
core::Error requireForDevice(model::TVCContext& c, const model::User& u, int64_t device_domain_id, Need need) {
  // The device's own domain is asked first. If the right holds there, the binding is not looked up
  // at all, so the owner of an unbound device gets through.
  if (TC_TRY(holds(c, u, device_domain_id, need))) return nullptr;
  auto bound = c.Services().DomainService()->GetDomainByTunnelDevice(c, device_domain_id);
  // A failed binding look-up, which is also the outcome for an unbound device, is not reported but
  // ends in the 403 below. Example: a viewer of installation 5 asks about device 17 bound to 5;
  // the first check says no, the look-up gives 5, the second check says yes.
  if (bound.ok() && TC_TRY(holds(c, u, *bound, need))) return nullptr;
  return refused(c, need);
}

// The runtime's own refusal of a request it could not take ({"code","message"}).
class RuntimeRefusal : public ::openapi::Responder {
 public:
  // The request is kept as a plain pointer and first used when the response is written, so it must
  // outlive this responder. The error is owned by the responder.
  RuntimeRefusal(::openapi::ServerRequest* r, core::Error err) : r_(r), err_(std::move(err)) {}
  void WriteResponse(::openapi::ResponseSink& w, std::string_view) override {
    restapi::ServeBackendError(w, *r_, err_);
  }

 private:
  ::openapi::ServerRequest* r_;
  core::Error err_;
};

// The common failure exit of handlers that log under a "where" label: the message goes to the log
// first, then ErrorResponse turns the same error into the reply.
Responder failed(model::TVCContext& c, std::string_view where, const core::Error& err) {
  c.Log().With("where", where).Error(err.Message());
  return ErrorResponse(c, err);
}

// ---- operations ----

Responder getDomainCameraList(model::Services& services, ops::GetDomainCameraListParams params,
                              const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetDomainCameraList");
  constexpr std::string_view where = "GetDomainCameraListHandler";
  const model::User& u = PrincipalUser(principal);
  // Tunnel devices are the default. Only the exact texts "on-site" and "managed" choose another
  // kind; an absent type falls through to the default.
  std::string kind(model::kDomainTypeTunnelDevice);
  if (params.Type == "on-site") kind = model::kDomainTypeOnSite;
  if (params.Type == "managed") kind = model::kDomainTypeManaged;
  // The role is checked before the list is fetched, so a user without one gets the 403 and the
  // domain service is not asked for cameras.
  if (core::Error err = require(*c, u, params.DomainID, Need::kRole)) return failed(*c, where, err);
  auto cams = c->Services().DomainService()->GetDomainCameras(*c, params.DomainID, kind);
  if (!cams.ok()) return failed(*c, where, cams.error());
  c->Log().With("where", where).Debug("Got domain cameras list");
  auto ok = ops::NewGetDomainCameraListOK();
  ok->Payload.reserve(cams->Cameras.size());
  for (const auto& cam : cams->Cameras) ok->Payload.emplace_back(convertCamera(cam));
  return ok;
}

Responder getDomainByCamera(model::Services& services, ops::GetDomainByCameraParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetDomainByCamera");
  constexpr std::string_view where = "GetDomainByCameraHandler";
  const model::User& u = PrincipalUser(principal);
  // The right is checked before the answer is looked up. A user with a role in the device's domain
  // gets past this line even if the device is unbound and then receives the look-up's 404
  // "not.found"; a user with no role in either place gets a 403 and learns nothing about the
  // binding.
  if (core::Error err = requireForDevice(*c, u, params.CameraDomainID, Need::kRole)) return failed(*c, where, err);
  // Looked up here in its own right, since requireForDevice gives back only a verdict and may have
  // answered without consulting the binding.
  auto id = c->Services().DomainService()->GetDomainByTunnelDevice(*c, params.CameraDomainID);
  if (!id.ok()) return failed(*c, where, id.error());
  c->Log().With("where", where).Debug("Got domain id by camera id");
  return WithPayload(ops::NewGetDomainByCameraOK(), ops::GetDomainByCameraOKBody{*id});
}

// Binds a tunnel device into an installation. The caller needs the admin role in the installation
// and at least some role in the device's domain; after that the tunnel device service does the
// work, and each exit below leaves one audit message, for success or for failure.
Responder createDomainCamera(model::Services& services, ops::CreateDomainCameraParams params,
                             const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  constexpr std::string_view where = "CreateDomainCameraHandler";
  logging::Logger log = c->Log().With("where", where);
  log.Debug("tvc-CreateDomainCamera");
  const model::User& u = PrincipalUser(principal);
  model::AuditMessageParams audit = UserAuditParams(u);
  audit.DomainID = params.DomainID;
  // An absent device id becomes 0 and goes through the role check below like any other id.
  int64_t device = params.Body.CameraDomainID.value_or(0);
  // Single failure exit, so that no error is returned without its log line and audit message. It
  // hands the audit data over by copy; the success path moves it away, which is why fail must not
  // be called after that.
  auto fail = [&](const core::Error& err) {
    log.Error(err.Message());
    SendAudit(*c, "audit.domain.camera.create", err, audit);
    return ErrorResponse(*c, err);
  };
  // Both checks come before the registry and the installation are asked anything.
  if (core::Error err = require(*c, u, params.DomainID, Need::kAdmin)) return fail(err);
  // This asks for a role in the device's own domain and does not use requireForDevice: reaching
  // the camera through an installation it is already bound to is not enough to bind it elsewhere.
  // An admin of the target installation without a role in the device gets "access.not.allowed".
  if (core::Error err = require(*c, u, device, Need::kRole)) return fail(err);
  model::CreateDeviceParams p;
  p.DomainID = params.DomainID;
  p.DeviceDomainID = device;
  p.User = u;
  auto uid = c->Services().TunnelDeviceService()->CreateDevice(*c, p);
  if (!uid.ok()) return fail(uid.error());
  // An empty UID counts as a failure although the call itself succeeded: the reply consists of
  // nothing but this UID, and the operation is audited as failed.
  if (uid->empty()) return fail(core::errors::New("empty camera UID returned"));
  log.Debug("Domain camera created successfully");
  SendAudit(*c, "audit.domain.camera.create", nullptr, std::move(audit));
  return WithPayload(ops::NewCreateDomainCameraCreated(), ops::CreateDomainCameraCreatedBody{*uid});
}

// Unbinds a device from an installation. The order matters: admin role in the path's domain, then
// proof that the device is bound to that very domain, and only then the removal. Failures at each
// step go through fail and are audited.
Responder removeDomainCamera(model::Services& services, ops::RemoveDomainCameraParams params,
                             const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-RemoveDomainCamera");
  constexpr std::string_view where = "RemoveDomainCameraHandler";
  const model::User& u = PrincipalUser(principal);
  model::AuditMessageParams audit = UserAuditParams(u);
  audit.DomainID = params.DomainID;
  int64_t device = params.Body.DeviceDomainID.value_or(0);
  auto fail = [&](const core::Error& err) {
    SendAudit(*c, "audit.domain.camera.remove", err, audit);
    return failed(*c, where, err);
  };
  if (core::Error err = require(*c, u, params.DomainID, Need::kAdmin)) return fail(err);
  // The device is removed from the installation it is bound to: that must be the one the
  // caller administers, or an admin of one domain could unbind cameras from any other.
  auto bound = c->Services().DomainService()->GetDomainByTunnelDevice(*c, device);
  if (!bound.ok()) return fail(bound.error());
  // Example: device 17 is bound to installation 5, and the caller administers both 5 and 6. A
  // request on the path of 6 passes the role check but stops here with a 404, and the binding to 5
  // stays.
  if (*bound != params.DomainID)
    return fail(core::Error(util::NewHTTPError(&c->GetContext(), 404, "not.found", "not found")));
  model::RemoveDeviceParams p;
  p.DomainID = params.DomainID;
  p.DeviceDomainID = device;
  // Passed on as the client sent it. The service does not depend on it to find the camera: a
  // request with a wrong UID still removes the device under its stored one.
  p.DeviceUID = params.Body.DeviceUID;
  if (core::Error err = c->Services().TunnelDeviceService()->RemoveDevice(*c, p)) return fail(err);
  c->Log().With("where", where).Debug("Domain camera removed successfully");
  SendAudit(*c, "audit.domain.camera.remove", nullptr, std::move(audit));
  return ops::NewRemoveDomainCameraOK();
}

Responder updateCameraEmbeddedStorageState(model::Services& services,
                                           ops::UpdateCameraEmbeddedStorageStateParams params,
                                           const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-UpdateCameraEmbeddedStorageState");
  constexpr std::string_view where = "UpdateCameraEmbeddedStorageStateHandler";
  // A missing state is answered before any rights are looked at, so this refusal is the same for
  // every user. Since the test is for presence, an explicit false goes on and is applied.
  const model::User& u = PrincipalUser(principal);
  // Without a state there is nothing to apply; the camera keeps the one it has.
  if (!params.Body.State)
    return std::make_unique<RuntimeRefusal>(params.HTTPRequest, openapi::Required("state", "body"));
  // Changing the state takes the admin role, in the device's domain or in the installation it is
  // bound to; reading it, in the next handler, takes just a role in one of them.
  if (core::Error err = requireForDevice(*c, u, params.CameraDomainID, Need::kAdmin)) return failed(*c, where, err);
  if (core::Error err = c->Services().TunnelDeviceService()->UpdateCameraEmbeddedStorage(*c, params.CameraDomainID,
                                                                                         *params.Body.State))
    return failed(*c, where, err);
  return ops::NewUpdateCameraEmbeddedStorageStateOK();
}

Responder getCameraEmbeddedStorageState(model::Services& services, ops::GetCameraEmbeddedStorageStateParams params,
                                        const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetCameraEmbeddedStorageState");
  constexpr std::string_view where = "GetCameraEmbeddedStorageStateHandler";
  const model::User& u = PrincipalUser(principal);
  if (core::Error err = requireForDevice(*c, u, params.CameraDomainID, Need::kRole)) return failed(*c, where, err);
  auto state = c->Services().TunnelDeviceService()->GetCameraEmbeddedStorage(*c, params.CameraDomainID);
  if (!state.ok()) return failed(*c, where, state.error());
  return WithPayload(ops::NewGetCameraEmbeddedStorageStateOK(), ops::GetCameraEmbeddedStorageStateOKBody{*state});
}

// The principal is left unnamed because the answer does not depend on the user; the parameter
// stays so that the function fits Bind. An empty UID is passed on as an ordinary answer and not
// turned into an error.
Responder getCameraUIDByDeviceID(model::Services& services, ops::GetCameraUIDByDeviceIDParams params, const std::any&) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetCameraUIDByDeviceID");
  auto uid = c->Services().ConfigSyncService()->GetCameraUIDByDeviceID(*c, params.DeviceID);
  if (!uid.ok()) {
    c->Log().With("where", "GetCameraUIDByDeviceIDHandler").Error(uid.error().Message());
    return HTTPErrorResponse(*c, uid.error());
  }
  return WithPayload(ops::NewGetCameraUIDByDeviceIDOK(), ops::GetCameraUIDByDeviceIDOKBody{*uid});
}

// Called by an installation, not a person: the principal is a domain, and the tokens are generated
// for that domain.
Responder generateDomainTokensByDomain(model::Services& services, ops::GenerateDomainTokensByDomainParams params,
                                       const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetDomainTokensForDomainHandler");
  const model::Domain& d = PrincipalDomain(principal);
  std::vector<std::string> tokens;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    c->GetTx();  // the scope ends in a commit, also when nothing needed the database
    tokens = TC_TRY(c->Services().AuthService()->GenerateDomainsTokenByDomainUser(*c, d));
    return nullptr;
  });
  if (err) return ErrorResponse(*c, err);
  ops::GenerateDomainTokensByDomainOKBody body;
  // Tokens is set only when there is something in it. With none it stays unset and is written as
  // "tokens":null and not as an empty array, which clients can tell apart.
  if (!tokens.empty()) body.Tokens = std::move(tokens);
  return WithPayload(ops::NewGenerateDomainTokensByDomainOK(), std::move(body));
}

Responder getDomainPublicKey(model::Services& services, ops::GetDomainPublicKeyParams params,
                             const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetDomainPublicKey");
  // The calling domain's own keys; the path's id names nothing here.
  const model::Domain& d = PrincipalDomain(principal);
  std::string key;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    // The service returns the public key that is in force. A domain that already has a stored pair
    // gets the same key on repeated calls, so asking again does not invalidate signatures made
    // earlier.
    key = TC_TRY(c->Services().DomainService()->UpdateDomainKeys(*c, d));
    return nullptr;
  });
  if (err) return ErrorResponse(*c, err);
  return WithPayload(ops::NewGetDomainPublicKeyOK(), models::DomainPublicKey{d.ID, key});
}

Responder getDomainIdByField(model::Services& services, ops::GetDomainIDByFieldParams params, const std::any&) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetDomainIDByFieldHandler");
  int64_t id = 0;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    // The value must single out one domain. With 'only' set on one domain its id comes back; a
    // value shared by two, a value set nowhere and an unknown field name each come back as an
    // error with its own key, and id is then not used.
    id = TC_TRY(c->Services().DomainService()->FindDomainIDByField(*c, params.FieldName, params.FieldValue));
    return nullptr;
  });
  if (err) return ErrorResponse(*c, err);
  return WithPayload(ops::NewGetDomainIDByFieldOK(), ops::GetDomainIDByFieldOKBody{id});
}

Responder updateQuotaForDomain(model::Services& services, ops::UpdateQuotaForDomainParams params,
                               const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-UpdateQuotaForDomain");
  const model::User& admin = PrincipalUser(principal);
  model::AuditMessageParams audit = UserAuditParams(admin);
  audit.DomainID = params.DomainID;
  // Required means present: a size of 0 is accepted, and the service changes nothing for it.
  int64_t size = params.Body.MmSize.value_or(0);
  // Recorded before the update runs, so that a failed attempt is audited with the size that was
  // asked for.
  audit.MmSize = size;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    return c->Services().DomainService()->UpdateQuotaByDomainID(*c, params.DomainID, admin, size);
  });
  // Sent after the transaction scope has ended and before the error is looked at: one call covers
  // both outcomes, with a null err meaning success.
  SendAudit(*c, "audit.domain.quota.update", err, std::move(audit));
  if (err) return ErrorResponse(*c, err);
  return WithPayload(ops::NewUpdateQuotaForDomainOK(), models::Ok{"Quota for the domain has been updated"});
}

Responder createDomainSubscriptions(model::Services& services, ops::CreateDomainSubscriptionsParams params,
                                    const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-CreateDomainSubscription");
  const model::User& u = PrincipalUser(principal);
  // No rights are checked here; the service receives the acting user and refuses when that user is
  // no admin of the domain or the subscribed user is no member. Absent fields arrive there as 0 or
  // an empty type.
  core::Error err = c->Services().DomainService()->CreateDomainSubscription(
      *c, u, params.Body.UserID.value_or(0), params.Body.DomainID.value_or(0), params.Body.Type.value_or(""));
  if (err) return ErrorResponse(*c, err);
  return ops::NewCreateDomainSubscriptionsOK();
}

Responder deleteDomainSubscriptions(model::Services& services, ops::DeleteDomainSubscriptionsParams params,
                                    const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-DeleteDomainSubscriptionsHandler");
  const model::User& u = PrincipalUser(principal);
  // The acting user goes first and the user to unsubscribe second. Both are user identities, and
  // exchanging them would check the rights of the wrong person.
  core::Error err = c->Services().DomainService()->DeleteDomainSubscription(*c, u, params.Body.UserID.value_or(0),
                                                                            params.Body.DomainID.value_or(0));
  if (err) return ErrorResponse(*c, err);
  return ops::NewDeleteDomainSubscriptionsOK();
}

Responder getDiagnosticsSummary(model::Services& services, diag::GetDiagnosticsSummaryParams params,
                                const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest, "tvc-GetDiagnosticsSummary");
  const model::User& u = PrincipalUser(principal);
  std::vector<int64_t> ids;
  core::Error err = c->DoInCurrentContext([&]() -> core::Error {
    // The caller's own domain list is the access check of this operation: the amounts are asked
    // for these ids only, so no other domain can be part of the question.
    for (const auto& d : TC_TRY(c->Services().DomainService()->ListDomainsByUser(*c, u))) ids.push_back(d.ID);
    return nullptr;
  });
  if (err) return failed(*c, "GetDiagnosticsSummaryHandler", err);
  std::map<int64_t, std::map<std::string, model::VMSObjectsAmount>> amounts;
  // A user without domains has nothing to count; the synchronizer is not asked.
  if (!ids.empty()) {
    auto got = c->Services().ConfigSyncService()->GetVMSObjectsAmount(c->GetContext(), ids,
                                                                      {"cameras", "detectors", "archives"});
    if (!got.ok()) return failed(*c, "GetDiagnosticsSummaryHandler", got.error());
    amounts = std::move(*got);
  }
  c->Log().With("where", "GetDiagnosticsSummaryHandlerFunc").Debug("Got summary diagnostics info by user");
  // Domains the synchronizer returned nothing for are missing from the reply, and an empty map
  // gives an empty array, so a user without domains gets a normal 200.
  return WithPayload(diag::NewGetDiagnosticsSummaryOK(), convertObjectsAmountMapToResponse(amounts));
}

}  // namespace

// Connects each operation's slot in the API with its function above. The template argument must
// name the handler type of the same operation as the slot, and the function must take that
// operation's params type; a new operation needs its own line here to be served by this code.
void bindCameras(restapi::BackendAPI& api, model::Services& services) {
  api.DomainsGetDomainCameraListHandler = Bind<ops::GetDomainCameraListHandlerFunc>(services, getDomainCameraList);
  api.DomainsGetDomainByCameraHandler = Bind<ops::GetDomainByCameraHandlerFunc>(services, getDomainByCamera);
  api.DomainsCreateDomainCameraHandler = Bind<ops::CreateDomainCameraHandlerFunc>(services, createDomainCamera);
  api.DomainsRemoveDomainCameraHandler = Bind<ops::RemoveDomainCameraHandlerFunc>(services, removeDomainCamera);
  api.DomainsUpdateCameraEmbeddedStorageStateHandler =
      Bind<ops::UpdateCameraEmbeddedStorageStateHandlerFunc>(services, updateCameraEmbeddedStorageState);
  api.DomainsGetCameraEmbeddedStorageStateHandler =
      Bind<ops::GetCameraEmbeddedStorageStateHandlerFunc>(services, getCameraEmbeddedStorageState);
  api.DomainsGetCameraUIDByDeviceIDHandler =
      Bind<ops::GetCameraUIDByDeviceIDHandlerFunc>(services, getCameraUIDByDeviceID);
  api.DomainsGenerateDomainTokensByDomainHandler =
      Bind<ops::GenerateDomainTokensByDomainHandlerFunc>(services, generateDomainTokensByDomain);
  api.DomainsGetDomainPublicKeyHandler = Bind<ops::GetDomainPublicKeyHandlerFunc>(services, getDomainPublicKey);
  api.DomainsGetDomainIDByFieldHandler = Bind<ops::GetDomainIDByFieldHandlerFunc>(services, getDomainIdByField);
  api.DomainsUpdateQuotaForDomainHandler = Bind<ops::UpdateQuotaForDomainHandlerFunc>(services, updateQuotaForDomain);
  api.DomainsCreateDomainSubscriptionsHandler =
      Bind<ops::CreateDomainSubscriptionsHandlerFunc>(services, createDomainSubscriptions);
  api.DomainsDeleteDomainSubscriptionsHandler =
      Bind<ops::DeleteDomainSubscriptionsHandlerFunc>(services, deleteDomainSubscriptions);
  api.DiagnosticsGetDiagnosticsSummaryHandler =
      Bind<diag::GetDiagnosticsSummaryHandlerFunc>(services, getDiagnosticsSummary);
}

}  // namespace local_tarvocloud::handler::v3
