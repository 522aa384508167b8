#pragma once
// The domain service: domains and their lookups and lists, creation and the ways of
// attaching an on-site server, the tunnel's nonces, sign tokens and connection keys, nodes,
// changes and deletion, subscriptions and armed-mode periods.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/domain_services.h"
#include "platform/core/clock.h"
#include "platform/crypto/dh.h"

namespace local_tarvocloud::model {
struct DhParams;
struct DsaParams;
struct FirstStepAddInfo;
}  // namespace local_tarvocloud::model
namespace local_tarvocloud::util {
class URLMap;
}

namespace local_tarvocloud::service::domain {

using FieldInput = model::DomainFieldInput;
using model::ManagedDomainRef;

// The flag of each domain of a page, in page order: whether its installation holds the
// latest security change.
using SecuritySyncedFlags = std::vector<bool>;

class Service : public model::DomainService {
 public:
  // The groups and keys are parsed once here; bad values stop the start.
  static core::Result<std::shared_ptr<Service>> New(model::Services& services, const model::DhParams& dh,
                                                    const model::DsaParams& dsa, const util::URLMap& links,
                                                    const core::Clock& clock = core::SystemClock());

  core::Result<std::string> AcquireMasterNodeToken(model::DBContext& c, const model::Domain& d,
                                                   const std::string& offered) override;
  core::Result<model::DomainAddInfoHMAC> AddDomainWithHMACByUserToken(model::DBContext& c, const std::string& code,
                                                                      const std::string& name,
                                                                      const std::string& public_a) override;
  core::Result<model::DomainAddInfoJWT> AddDomainWithJWTByUserToken(model::TVCContext& c,
                                                                    const std::string& domain_type,
                                                                    const std::string& code,
                                                                    const std::string& name) override;
  core::Result<model::DataLoaderStateChange> ChangeDomainDataLoaderStateNotTx(model::TVCContext& c,
                                                                              const model::User& u, int64_t domain_id,
                                                                              bool enabled) override;
  core::Result<model::DomainAddInfoJWT> ConnectTunnelDevice(model::TVCContext& c, const std::string& code,
                                                            const std::string& name,
                                                            const model::TunnelDeviceDescription& desc) override;
  core::Result<model::DomainCounts> CountDomains(model::DBContext& c) override;
  core::Error CreateAddDomainRequest(model::DBContext& c, const model::User& u,
                                     const model::DomainAddParams& p) override;
  core::Result<std::string> CreateTvrNonce(model::DBContext& c, const model::Domain& d) override;
  core::Result<model::Domain> CreateDomain(model::DBContext& c, const model::User* u,
                                           const model::DomainCreateParams& p) override;
  core::Error CreateDomainSubscription(model::DBContext& c, const model::User& subscriber, int64_t user_id,
                                       int64_t domain_id, const std::string& type) override;
  core::Result<int64_t> CreateManagedDomain(model::TVCContext& c, const model::User& u,
                                            const std::vector<FieldInput>& fields) override;
  core::Result<model::SingleNodeManagedDomain> CreateSingleNodeManagedDomain(
      model::TVCContext& c, const model::User& u, const std::vector<FieldInput>& fields) override;
  core::Error DeleteDomain(model::DBContext& c, const model::Domain* caller, const model::User* u,
                           int64_t domain_id) override;
  core::Error DeleteDomainSubscription(model::DBContext& c, const model::User& subscriber, int64_t user_id,
                                       int64_t domain_id) override;
  core::Error DeleteManagedDomain(model::TVCContext& c, const model::User& u, const ManagedDomainRef& ref) override;
  core::Error DeleteTunnelDevice(model::DBContext& c, int64_t domain_id, int64_t device_domain_id) override;
  core::Error Drop(model::DBContext& c, const model::User& u, int64_t domain_id) override;
  core::Error DropDomainWithoutUser(model::DBContext& c, const model::Domain& d) override;
  core::Result<std::optional<model::Domain>> FindByID(model::DBContext& c, int64_t id) override;
  core::Result<model::Domain> FindByIDEnsureExist(model::DBContext& c, int64_t id) override;
  core::Result<model::ArmedModeIntervals> FindCurrentAndPendingArmedModeIntervalsByDomain(
      model::DBContext& c, const model::Domain& d) override;
  core::Result<std::optional<model::ArmedModeInterval>> FindCurrentArmedModeIntervalByDomain(
      model::DBContext& c, const model::Domain& d) override;
  core::Result<std::optional<model::Domain>> FindDomainByFileInfoID(model::DBContext& c, int64_t file_info_id) override;
  core::Result<std::optional<model::Domain>> FindDomainByUploadedFileID(model::DBContext& c,
                                                                        const std::string& uploaded_file_id) override;
  core::Result<int64_t> FindDomainIDByField(model::TVCContext& c, const std::string& field,
                                            const std::string& value) override;
  core::Result<model::DomainWithAdditionalData> FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
      model::DBContext& c, int64_t domain_id, int64_t user_id) override;
  core::Result<std::optional<model::DomainWithAdditionalData>> FindDomainWithAdditionalDataByIDAndUserID(
      model::DBContext& c, int64_t domain_id, int64_t user_id) override;
  core::Result<std::optional<model::DomainNode>> FindNodeByID(model::DBContext& c, int64_t id) override;
  core::Result<std::optional<model::Domain>> FindServiceDomainWithCheck(model::DBContext& c) override;
  core::Result<std::optional<model::Domain>> FindSingleByNameEnsure(model::DBContext& c,
                                                                    const std::string& name) override;
  core::Result<std::string> FinishAddDomainRequest(model::DBContext& c, const std::string& request_id) override;
  core::Result<model::DomainTvrConnectAddrInfo> GetTvrConnectAddr(model::DBContext& c, const std::string& authorization,
                                                                  const std::string& area) override;
  // What GetTvrConnectAddr answers for the header text and the body's area.
  core::Result<model::DomainTvrConnectAddrInfo> TvrConnectAddr(model::DBContext& c, const std::string& authorization,
                                                               const std::string& area);
  core::Result<std::string> GetTvrNonce(model::DBContext& c, const model::Domain& d) override;
  core::Result<std::optional<model::Domain>> GetDomainAnyByID(model::DBContext& c, int64_t id) override;
  core::Result<int64_t> GetDomainByTunnelDevice(model::DBContext& c, int64_t device_domain_id) override;
  core::Result<model::DomainCameras> GetDomainCameras(model::DBContext& c, int64_t domain_id,
                                                      const std::string& domain_type) override;
  core::Result<std::vector<model::DomainField>> GetDomainFields(model::DBContext& c) override;
  core::Result<std::vector<model::DomainField>> GetDomainFieldsValues(model::TVCContext& c, int64_t domain_id) override;
  core::Result<std::string> GetDomainPrivateKey(model::DBContext& c, const model::Domain& d) override;
  core::Result<std::optional<model::DomainSubscription>> GetDomainSubscription(model::DBContext& c, int64_t domain_id,
                                                                               int64_t user_id) override;
  core::Result<model::Domain> GetServiceDomainOrCreateIfNeeded(model::DBContext& c) override;
  core::Result<std::string> GetTunnelDeviceUID(model::DBContext& c, int64_t domain_id,
                                               int64_t device_domain_id) override;
  core::Result<bool> IsDomainWithTunnelDeviceConnected(model::DBContext& c, int64_t device_domain_id) override;
  core::Result<model::DomainPage> ListAllDomains(model::TVCContext& c, std::optional<int64_t> limit,
                                                 std::optional<int64_t> offset) override;
  core::Result<std::vector<model::DomainNode>> ListDomainNodes(model::DBContext& c, const model::Domain& d) override;
  core::Result<model::DomainNodePage> ListDomainNodesPaged(model::DBContext& c, const model::Domain& d,
                                                           const util::ListPageParams& page) override;
  core::Result<std::vector<model::Domain>> ListDomainsByCreateUserIDs(model::DBContext& c,
                                                                      const std::vector<int64_t>& user_ids) override;
  core::Result<std::vector<model::Domain>> ListDomainsByUser(model::DBContext& c, const model::User& u) override;
  core::Result<model::DomainPage> ListDomainsByUserPagedNotTx(model::TVCContext& c,
                                                              const std::vector<std::string>& types,
                                                              const model::User& u,
                                                              const util::ListPageParams& page) override;
  core::Result<model::DomainField> SaveDomainField(model::DBContext& c, const model::DomainField& f) override;
  core::Result<model::DomainFieldValue> SaveDomainFieldValue(model::DBContext& c,
                                                             const model::DomainFieldValue& v) override;
  core::Error SaveDomainFieldsValues(model::DBContext& c, const std::vector<model::DomainFieldValue>& values) override;
  core::Error SaveTunnelDevice(model::DBContext& c, const model::DomainTunnel& t) override;
  core::Error Send(model::TVCContext& c, int64_t domain_id, const std::string& subject, const std::string& text,
                   const std::vector<std::string>& recipients, const std::vector<int64_t>& file_ids) override;
  core::Result<std::string> SignDSA(const std::string& text) override;
  core::Error SwitchManagedDomain(model::TVCContext& c, const ManagedDomainRef& ref,
                                  const std::string& status) override;
  core::Error UnmarkDomainAsDeleted(model::DBContext& c, int64_t domain_id) override;
  core::Error UpdateCreateUser(model::DBContext& c, int64_t domain_id, int64_t user_id) override;
  core::Result<model::DomainWithAdditionalData> UpdateDomain(model::DBContext& c, const model::Domain* caller,
                                                             const model::User& u, int64_t domain_id,
                                                             const std::string& new_name) override;
  core::Result<std::string> UpdateDomainKeys(model::DBContext& c, const model::Domain& d) override;
  core::Error UpdateDomainNodes(model::DBContext& c, const model::Domain& d,
                                const std::vector<model::DomainNode>& nodes) override;
  core::Error UpdateDomainVersion(const model::DomainWentOnline& m) override;
  core::Error UpdateQuotaByDomainID(model::TVCContext& c, int64_t domain_id, const model::User& admin,
                                    int64_t size) override;
  core::Error UpsertDomainArmedModeIntervals(model::DBContext& c,
                                             const std::vector<model::ArmedModeInterval*>& intervals) override;
  core::Error UpsertDomainArmedModeInterval(model::DBContext& c, model::ArmedModeInterval& interval);
  core::Error UpsertDomainFields(model::TVCContext& c, const model::User& u, int64_t domain_id,
                                 const std::vector<FieldInput>& fields) override;
  core::Result<model::TVRValidationResult> ValidateConnectTvrDomainHMACTokenNotTx(model::DBContext& c,
                                                                                  const model::Domain& d,
                                                                                  const std::string& token) override;
  core::Result<model::TVRValidationResult> ValidateConnectTvrDomainJWTTokenNotTx(model::DBContext& c,
                                                                                 const model::Domain& d,
                                                                                 const std::string& token,
                                                                                 const std::string& node_name) override;

  // Sets the domain's custom field values (own scope); the field "name" renames the domain.
  core::Error UpsertDomainFieldsList(model::TVCContext& c, const model::User& u, int64_t domain_id,
                                     const std::vector<FieldInput>& items);
  // The value rows of the checked items (domain id still 0) and the value given for "name".
  core::Result<std::vector<model::DomainFieldValue>> MakeDomainFieldsValuesAndValidate(
      model::DBContext& c, const std::vector<FieldInput>& items, std::string& name);
  core::Error UpsertDomainFieldValue(model::DBContext& c, const model::DomainFieldValue& v);
  core::Result<int64_t> GetDomainIDByField(model::DBContext& c, const std::string& field, const std::string& value);
  // The custom fields of the page's managed domains: every field, or only those with a value.
  core::Error FillDomainManagedFields(model::DBContext& c, model::DomainPage& page, bool only_set);

  // Managed domains from the request's field list (own scope); the field "name" names them.
  core::Result<int64_t> CreateManagedDomainFromFields(model::TVCContext& c, const model::User& u,
                                                      const std::vector<FieldInput>& items);
  // With its one site; refused at the user's limit of managed domains (own scope).
  core::Result<model::SingleNodeManagedDomain> CreateSingleNodeManagedDomainFromFields(
      model::TVCContext& c, const model::User& u, const std::vector<FieldInput>& items);
  // Marks it deleted for the user, then deletes its sites; a failure there undoes the mark.
  core::Error DeleteManagedDomainBy(model::TVCContext& c, const model::User& u, const ManagedDomainRef& ref);
  core::Error SwitchManagedDomainBy(model::TVCContext& c, const ManagedDomainRef& ref, const std::string& status);

  // Whether each tunnel device of the page is attached to an installation.
  core::Error FillCameraProperties(model::DBContext& c, model::DomainPage& page);

  // The flags of a page's domains; no query for an empty page.
  core::Result<SecuritySyncedFlags> ListSecuritySyncedStatus(model::DBContext& c, const model::DomainPage& page);
  // Online state and relay links from the tunnel's connection list; an unreachable tunnel
  // leaves every domain "offline" and is only logged.
  void FillTvrDomainConnections(model::DBContext& c, model::DomainPage& page, const SecuritySyncedFlags& flags);

 private:
  Service(model::Services& services, crypto::DHGroup dh, crypto::DSAKey dsa, const util::URLMap& links,
          const core::Clock& clock);
  core::Result<model::FirstStepAddInfo> CalcFirstStepAddInfo(const model::User& u, const std::string& pub_a,
                                                             const std::string& name);
  core::Result<int64_t> CreateManagedDomainOnTx(model::DBContext& c, const model::User& u,
                                                const std::vector<FieldInput>& items);
  core::Result<int64_t> ResolveManagedDomain(model::DBContext& c, const ManagedDomainRef& ref);
  core::Error CheckTarvoRPSignToken(model::DBContext& c, const model::Domain& d, const std::string& token);
  core::Error CheckDomainAuthToken(model::DBContext& c, const model::Domain& d, const std::string& token);
  // The domain-add code's owner; the code is marked used in the caller's transaction.
  core::Result<int64_t> RedeemDomainAddCode(model::DBContext& c, const std::string& code);

  model::Services& services_;
  crypto::DHGroup dh_;
  crypto::DSAKey dsa_;
  const util::URLMap& links_;
  const core::Clock& clock_;
};

// Whether the text is a value of the field type ("integer", "float", "boolean", "dateTime";
// any text for the others).
core::Error CheckFieldParamValueType(std::string_view type, const std::string& value);

// The Redis key of the domain's last node report.
std::string DomainNodesCacheKey(int64_t domain_id);

// Trimmed; "error.domain.name.cant.be.blank" or "error.domain.name.too.long" (over 100 bytes).
core::Result<std::string> ValidateAndCleanDomainName(std::string_view name);

}  // namespace local_tarvocloud::service::domain
