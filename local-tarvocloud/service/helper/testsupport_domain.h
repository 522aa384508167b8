#pragma once
// A domain service for tests whose every operation fails; doubles override what they need.
#include "local-tarvocloud/model/services.h"

namespace local_tarvocloud::service::helper::testsupport {

class DomainServiceStub : public model::DomainService {
 public:
  static core::Error Unimplemented() { return core::errors::New("not implemented by this test double"); }
  core::Result<std::string> AcquireMasterNodeToken(model::DBContext& c, const model::Domain& d,
                                                   const std::string& offered) override {
    return Unimplemented();
  }
  core::Result<model::DomainAddInfoHMAC> AddDomainWithHMACByUserToken(model::DBContext& c, const std::string& code,
                                                                      const std::string& name,
                                                                      const std::string& public_a) override {
    return Unimplemented();
  }
  core::Result<model::DomainAddInfoJWT> AddDomainWithJWTByUserToken(model::TVCContext& c,
                                                                    const std::string& domain_type,
                                                                    const std::string& code,
                                                                    const std::string& name) override {
    return Unimplemented();
  }
  core::Error ChangeDomainDataLoaderStateNotTx(model::TVCContext& c, const model::User& u, int64_t domain_id,
                                               bool enabled) override {
    return Unimplemented();
  }
  core::Result<model::DomainAddInfoJWT> ConnectTunnelDevice(model::TVCContext& c, const std::string& code,
                                                            const std::string& name,
                                                            const model::TunnelDeviceDescription& desc) override {
    return Unimplemented();
  }
  core::Error CountDomains(model::DBContext& c, int64_t& live, int64_t& deleted) override { return Unimplemented(); }
  core::Error CreateAddDomainRequest(model::DBContext& c, const model::User& u,
                                     const model::DomainAddParams& p) override {
    return Unimplemented();
  }
  core::Result<std::string> CreateTvrNonce(model::DBContext& c, const model::Domain& d) override {
    return Unimplemented();
  }
  core::Result<model::Domain> CreateDomain(model::DBContext& c, const model::User* u,
                                           const model::DomainCreateParams& p) override {
    return Unimplemented();
  }
  core::Error CreateDomainSubscription(model::DBContext& c, const model::User& subscriber, int64_t user_id,
                                       int64_t domain_id, const std::string& type) override {
    return Unimplemented();
  }
  core::Result<int64_t> CreateManagedDomain(model::TVCContext& c, const model::User& u,
                                            const model::domain_ops::CreateManagedDomainBody& body) override {
    return Unimplemented();
  }
  core::Error CreateSingleNodeManagedDomain(model::TVCContext& c, const model::User& u,
                                            const model::domain_ops::CreateSingleNodeManagedDomainBody& body,
                                            int64_t& domain_id, int64_t& site_id) override {
    return Unimplemented();
  }
  core::Error DeleteDomain(model::DBContext& c, const model::Domain* caller, const model::User* u,
                           int64_t domain_id) override {
    return Unimplemented();
  }
  core::Error DeleteDomainSubscription(model::DBContext& c, const model::User& subscriber, int64_t user_id,
                                       int64_t domain_id) override {
    return Unimplemented();
  }
  core::Error DeleteManagedDomain(model::TVCContext& c, const model::User& u,
                                  const model::domain_ops::DeleteManagedDomainBody& body) override {
    return Unimplemented();
  }
  core::Error DeleteTunnelDevice(model::DBContext& c, int64_t domain_id, int64_t device_domain_id) override {
    return Unimplemented();
  }
  core::Error Drop(model::DBContext& c, const model::User& u, int64_t domain_id) override { return Unimplemented(); }
  core::Error DropDomainWithoutUser(model::DBContext& c, const model::Domain& d) override { return Unimplemented(); }
  core::Result<std::optional<model::Domain>> FindByID(model::DBContext& c, int64_t id) override {
    return Unimplemented();
  }
  core::Result<model::Domain> FindByIDEnsureExist(model::DBContext& c, int64_t id) override { return Unimplemented(); }
  core::Error FindCurrentAndPendingArmedModeIntervalsByDomain(
      model::DBContext& c, const model::Domain& d, std::optional<model::ArmedModeInterval>& current,
      std::optional<model::ArmedModeInterval>& pending) override {
    return Unimplemented();
  }
  core::Result<std::optional<model::ArmedModeInterval>> FindCurrentArmedModeIntervalByDomain(
      model::DBContext& c, const model::Domain& d) override {
    return Unimplemented();
  }
  core::Result<model::Domain> FindDomainByFileInfoID(model::DBContext& c, int64_t file_info_id) override {
    return Unimplemented();
  }
  core::Result<model::Domain> FindDomainByUploadedFileID(model::DBContext& c,
                                                         const std::string& uploaded_file_id) override {
    return Unimplemented();
  }
  core::Result<int64_t> FindDomainIDByField(model::TVCContext& c, const std::string& field,
                                            const std::string& value) override {
    return Unimplemented();
  }
  core::Result<model::DomainWithAdditionalData> FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(
      model::DBContext& c, int64_t domain_id, int64_t user_id) override {
    return Unimplemented();
  }
  core::Result<model::DomainWithAdditionalData> FindDomainWithAdditionalDataByIDAndUserID(model::DBContext& c,
                                                                                          int64_t domain_id,
                                                                                          int64_t user_id) override {
    return Unimplemented();
  }
  core::Result<model::DomainNode> FindNodeByID(model::DBContext& c, int64_t id) override { return Unimplemented(); }
  core::Result<std::optional<model::Domain>> FindServiceDomainWithCheck(model::DBContext& c) override {
    return Unimplemented();
  }
  core::Result<model::Domain> FindSingleByNameEnsure(model::DBContext& c, const std::string& name) override {
    return Unimplemented();
  }
  core::Result<std::string> FinishAddDomainRequest(model::DBContext& c, const std::string& request_id) override {
    return Unimplemented();
  }
  core::Result<model::DomainTvrConnectAddrInfo> GetTvrConnectAddr(
      model::DBContext& c, const model::domain_ops::GetTVRConnectAddrParams& params) override {
    return Unimplemented();
  }
  core::Result<std::string> GetTvrNonce(model::DBContext& c, const model::Domain& d) override {
    return Unimplemented();
  }
  core::Result<std::optional<model::Domain>> GetDomainAnyByID(model::DBContext& c, int64_t id) override {
    return Unimplemented();
  }
  core::Result<int64_t> GetDomainByTunnelDevice(model::DBContext& c, int64_t device_domain_id) override {
    return Unimplemented();
  }
  core::Result<model::DomainCameras> GetDomainCameras(model::DBContext& c, int64_t domain_id,
                                                      const std::string& domain_type) override {
    return Unimplemented();
  }
  core::Result<std::vector<model::DomainField>> GetDomainFields(model::DBContext& c) override {
    return Unimplemented();
  }
  core::Result<std::vector<model::DomainField>> GetDomainFieldsValues(model::TVCContext& c,
                                                                      int64_t domain_id) override {
    return Unimplemented();
  }
  core::Result<std::string> GetDomainPrivateKey(model::DBContext& c, const model::Domain& d) override {
    return Unimplemented();
  }
  core::Result<model::DomainSubscription> GetDomainSubscription(model::DBContext& c, int64_t domain_id,
                                                                int64_t user_id) override {
    return Unimplemented();
  }
  core::Result<model::Domain> GetServiceDomainOrCreateIfNeeded(model::DBContext& c) override { return Unimplemented(); }
  core::Result<std::string> GetTunnelDeviceUID(model::DBContext& c, int64_t domain_id,
                                               int64_t device_domain_id) override {
    return Unimplemented();
  }
  core::Result<bool> IsDomainWithTunnelDeviceConnected(model::DBContext& c, int64_t device_domain_id) override {
    return Unimplemented();
  }
  core::Result<model::DomainPage> ListAllDomains(model::TVCContext& c, std::optional<int64_t> limit,
                                                 std::optional<int64_t> offset) override {
    return Unimplemented();
  }
  core::Result<std::vector<model::DomainNode>> ListDomainNodes(model::DBContext& c, const model::Domain& d) override {
    return Unimplemented();
  }
  core::Result<model::DomainNodePage> ListDomainNodesPaged(model::DBContext& c, const model::Domain& d,
                                                           const util::ListPageParams& page) override {
    return Unimplemented();
  }
  core::Result<std::vector<model::Domain>> ListDomainsByCreateUserIDs(model::DBContext& c,
                                                                      const std::vector<int64_t>& user_ids) override {
    return Unimplemented();
  }
  core::Result<std::vector<model::Domain>> ListDomainsByUser(model::DBContext& c, const model::User& u) override {
    return Unimplemented();
  }
  core::Result<model::DomainPage> ListDomainsByUserPagedNotTx(model::TVCContext& c,
                                                              const std::vector<std::string>& types,
                                                              const model::User& u,
                                                              const util::ListPageParams& page) override {
    return Unimplemented();
  }
  core::Result<model::DomainField> SaveDomainField(model::DBContext& c, const model::DomainField& f) override {
    return Unimplemented();
  }
  core::Result<model::DomainFieldValue> SaveDomainFieldValue(model::DBContext& c,
                                                             const model::DomainFieldValue& v) override {
    return Unimplemented();
  }
  core::Error SaveDomainFieldsValues(model::DBContext& c, const std::vector<model::DomainFieldValue>& values) override {
    return Unimplemented();
  }
  core::Error SaveTunnelDevice(model::DBContext& c, const model::DomainTunnel& t) override { return Unimplemented(); }
  core::Error Send(model::TVCContext& c, int64_t domain_id, const std::string& subject, const std::string& text,
                   const std::vector<std::string>& recipients, const std::vector<int64_t>& file_ids) override {
    return Unimplemented();
  }
  core::Result<std::string> SignDSA(const std::string& text) override { return Unimplemented(); }
  core::Error SwitchManagedDomain(model::TVCContext& c,
                                  const model::domain_ops::SwitchManagedDomainBody& body) override {
    return Unimplemented();
  }
  core::Error UnmarkDomainAsDeleted(model::DBContext& c, int64_t domain_id) override { return Unimplemented(); }
  core::Error UpdateCreateUser(model::DBContext& c, int64_t domain_id, int64_t user_id) override {
    return Unimplemented();
  }
  core::Result<model::DomainWithAdditionalData> UpdateDomain(model::DBContext& c, const model::Domain* caller,
                                                             const model::User& u, int64_t domain_id,
                                                             const std::string& new_name) override {
    return Unimplemented();
  }
  core::Result<std::string> UpdateDomainKeys(model::DBContext& c, const model::Domain& d) override {
    return Unimplemented();
  }
  core::Error UpdateDomainNodes(model::DBContext& c, const model::Domain& d,
                                const std::vector<model::DomainNode>& nodes) override {
    return Unimplemented();
  }
  core::Error UpdateDomainVersion(const model::DomainWentOnline& m) override { return Unimplemented(); }
  core::Error UpdateQuotaByDomainID(model::TVCContext& c, int64_t domain_id, const model::User& admin,
                                    int64_t size) override {
    return Unimplemented();
  }
  core::Error UpsertDomainArmedModeIntervals(model::DBContext& c,
                                             const std::vector<model::ArmedModeInterval*>& intervals) override {
    return Unimplemented();
  }
  core::Error UpsertDomainFields(model::TVCContext& c, const model::User& u, int64_t domain_id,
                                 const model::domain_ops::UpdateDomainFieldsBody& body) override {
    return Unimplemented();
  }
  core::Result<model::TVRValidationResult> ValidateConnectTvrDomainHMACTokenNotTx(model::DBContext& c,
                                                                                  const model::Domain& d,
                                                                                  const std::string& token) override {
    return Unimplemented();
  }
  core::Result<model::TVRValidationResult> ValidateConnectTvrDomainJWTTokenNotTx(
      model::DBContext& c, const model::Domain& d, const std::string& token, const std::string& node_name) override {
    return Unimplemented();
  }
};

}  // namespace local_tarvocloud::service::helper::testsupport
