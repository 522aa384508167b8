#pragma once
// The statements of the domain service: domains ("domain") and their nodes ("domain_node"),
// the two-step add ("add_domain_request"), custom fields ("domain_fields",
// "domain_fields_values"), alert subscriptions ("domain_subscriptions"), armed-mode periods
// ("tvn_sync_armed_mode"), tunnel devices ("domain_tunnels") and the tunnel's nonces and
// connection keys ("tvr_nonce", "tvr_domain_nodes"). A domain or node is live while it has no
// history time. Single-row look-ups give no record and no error when nothing matches.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/domain_params.h"
#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/sync.h"

namespace db {
class Queryer;
}
namespace local_tarvocloud::util {
class ListPageParams;
}

namespace local_tarvocloud::service::domain::store {

// ---- domains ----

core::Result<std::optional<model::Domain>> getDomain(db::Queryer& q, int64_t id);
// Deleted ones too.
core::Result<std::optional<model::Domain>> getAnyDomain(db::Queryer& q, int64_t id);
core::Result<std::vector<model::Domain>> findDomainsByName(db::Queryer& q, const std::string& name);
// The live domains in which the user holds an active role.
core::Result<std::vector<model::Domain>> listDomainsByUser(db::Queryer& q, int64_t user_id);
core::Result<std::vector<model::Domain>> listDomainsByCreators(db::Queryer& q, const std::vector<int64_t>& user_ids);
core::Result<std::vector<model::Domain>> listServiceDomains(db::Queryer& q);
// The live domain of a live, ready export (by its id as text) or file row.
core::Result<std::optional<model::Domain>> findDomainByExport(db::Queryer& q, const std::string& export_id);
core::Result<std::optional<model::Domain>> findDomainByFileInfo(db::Queryer& q, int64_t file_info_id);
// The live domain with the user's active role in it and its armed flag.
core::Result<std::optional<model::DomainWithAdditionalData>> findUserDomain(db::Queryer& q, int64_t domain_id,
                                                                            int64_t user_id);
// A page, by id, of the live domains of the types (all when none) in which the user holds an
// active role, each with its role, armed flag and security state.
core::Result<model::DomainPage> listUserDomainsPage(db::Queryer& q, int64_t user_id,
                                                    const std::vector<std::string>& types,
                                                    const util::ListPageParams& page);
// Every domain, deleted ones too, by name: id, name, type and creation time only.
core::Result<std::vector<model::DomainWithAdditionalData>> listAllDomains(db::Queryer& q, int64_t limit,
                                                                          int64_t offset);
core::Result<int64_t> countAllDomains(db::Queryer& q);
core::Result<model::DomainCounts> countDomains(db::Queryer& q);
// Per domain id: whether its installation holds its latest security change. Ids without a
// domain are left out.
core::Result<std::map<int64_t, bool>> listSecuritySynced(db::Queryer& q, const std::vector<int64_t>& ids);
// The highest suffix among the user's live domains named name or name_<digits> (0 for the
// bare name), as decimal text of any size; nullopt when there is none.
core::Result<std::optional<std::string>> getSimilarNamesByUser(db::Queryer& q, const std::string& name,
                                                               int64_t user_id);

// The new domain's id; the secret goes by a second statement when there is one.
core::Result<int64_t> insertDomain(db::Queryer& q, const model::Domain& d);
core::Error renameDomain(db::Queryer& q, int64_t id, const std::string& name);
core::Error setDomainMMSize(db::Queryer& q, int64_t id, int64_t size);
core::Error setRunDataLoader(db::Queryer& q, int64_t id, bool enabled);
// Only a domain without a creator gets one.
core::Error setCreateUserIfNone(db::Queryer& q, int64_t id, int64_t user_id);
// The version as JSON text.
core::Error setVMSVersion(db::Queryer& q, int64_t id, const std::string& version_json);
// Whether the keys were set: a domain with a private key keeps its pair.
core::Result<bool> setKeysIfNone(db::Queryer& q, int64_t id, const std::string& private_pem,
                                 const std::string& public_pem);
// The stored keys of the domain, deleted or not.
core::Result<std::optional<std::string>> getPublicKey(db::Queryer& q, int64_t id);
core::Result<std::optional<std::string>> getPrivateKey(db::Queryer& q, int64_t id);
// Marks the domain deleted at now, by the user when one is given.
core::Error dropDomain(db::Queryer& q, int64_t id, std::optional<int64_t> by, core::Time now);
core::Error undropDomain(db::Queryer& q, int64_t id);

// ---- the two-step add ----

// A request of the two-step add, table "add_domain_request".
struct AddDomainRequest {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string UUID, DomainName;
  std::vector<uint8_t> PubB, Secret;
  core::Time CreateTime;
  std::optional<core::Time> UseTime;
  using FieldsApart = void;
};

core::Error insertAddDomainRequest(db::Queryer& q, const AddDomainRequest& r);
// The newest unused request of that uuid.
core::Result<std::optional<AddDomainRequest>> findOpenAddDomainRequest(db::Queryer& q, const std::string& uuid);
// Whether it was still unused; then it is used now and its secret is gone.
core::Result<bool> redeemAddDomainRequest(db::Queryer& q, int64_t id, core::Time now);

// ---- custom fields ----

core::Result<std::vector<model::DomainField>> listFields(db::Queryer& q);
core::Result<std::vector<model::DomainField>> listFieldsByIDs(db::Queryer& q, const std::vector<int64_t>& ids);
core::Result<std::vector<model::DomainField>> listFieldsByName(db::Queryer& q, const std::string& name);
// Every field with the domain's value, or only those it has a value for.
core::Result<std::vector<model::DomainField>> listFieldsWithValues(db::Queryer& q, int64_t domain_id, bool only_set);
// The id of the field of that name.
core::Result<std::optional<int64_t>> findFieldID(db::Queryer& q, const std::string& name);
// Up to two domains whose value of the field is value.
core::Result<std::vector<int64_t>> findDomainsByFieldValue(db::Queryer& q, int64_t field_id, const std::string& value);
// The new field's id; enum values only when there are some.
core::Result<int64_t> insertField(db::Queryer& q, const model::DomainField& f);
// The new value's id.
core::Result<int64_t> insertFieldValue(db::Queryer& q, const model::DomainFieldValue& v);
// One statement for all; nothing for none.
core::Error insertFieldValues(db::Queryer& q, const std::vector<model::DomainFieldValue>& values);
// The value of the field and domain, inserted when there is none.
core::Error upsertFieldValue(db::Queryer& q, const model::DomainFieldValue& v);

// ---- managed domains ----

// Until the transaction ends: one user's creations of managed domains go one at a time.
core::Error lockManagedDomainsOfUser(db::Queryer& q, int64_t user_id);
// The live managed domains in which the user holds an active role.
core::Result<int64_t> countManagedDomainsOfUser(db::Queryer& q, int64_t user_id);

// ---- nodes ----

core::Result<std::vector<model::DomainNode>> listNodes(db::Queryer& q, int64_t domain_id);
// A page, by id, of the domain's live nodes.
core::Result<model::DomainNodePage> listNodesPage(db::Queryer& q, int64_t domain_id, const util::ListPageParams& page);
// Live or not.
core::Result<std::optional<model::DomainNode>> findNode(db::Queryer& q, int64_t id);
// The status and history time of each node, by id, in one statement; nothing for none.
core::Error updateNodes(db::Queryer& q, const std::vector<model::DomainNode>& nodes);
// The nodes' names and statuses as new rows of the domain, in one statement; nothing for none.
core::Error insertNodes(db::Queryer& q, int64_t domain_id, const std::vector<model::DomainNode>& nodes);

// ---- subscriptions and armed-mode periods ----

core::Result<std::optional<model::DomainSubscription>> findSubscription(db::Queryer& q, int64_t domain_id,
                                                                        int64_t user_id);
// The user's subscription of the type, replacing another type.
core::Error upsertSubscription(db::Queryer& q, int64_t domain_id, int64_t user_id, const std::string& type);
core::Error deleteSubscription(db::Queryer& q, int64_t domain_id, int64_t user_id);
// The domain's latest two periods: the open one first, then by turning-off time.
core::Result<std::vector<model::TvnSyncArmedMode>> listLatestArmedModes(db::Queryer& q, int64_t domain_id);
// A period of the domain with a half waiting for the installation.
core::Result<std::optional<model::TvnSyncArmedMode>> findPendingArmedMode(db::Queryer& q, int64_t domain_id);
// The row of the same domain and turning-on time takes the values, else one is inserted.
core::Error upsertArmedMode(db::Queryer& q, const model::TvnSyncArmedMode& a);
// Every column of TvnSyncArmedModeColumns of the row of a.ID.
core::Error updateArmedMode(db::Queryer& q, const model::TvnSyncArmedMode& a);

// ---- tunnel devices ----

// Until the transaction ends: one device is attached once.
core::Error lockTunnelDevice(db::Queryer& q, int64_t device_domain_id);
// The installation the device is attached to.
core::Result<std::optional<int64_t>> findDomainOfTunnelDevice(db::Queryer& q, int64_t device_domain_id);
core::Result<std::optional<std::string>> findTunnelDeviceUID(db::Queryer& q, int64_t domain_id,
                                                             int64_t device_domain_id);
// The device domains attached to the installation.
core::Result<std::vector<int64_t>> listTunnelDevices(db::Queryer& q, int64_t domain_id);
core::Error insertTunnelDevice(db::Queryer& q, const model::DomainTunnel& t);
core::Error deleteTunnelDevice(db::Queryer& q, int64_t domain_id, int64_t device_domain_id);

// ---- the tunnel's nonces and connection keys ----

core::Result<std::optional<std::string>> findTvrNonce(db::Queryer& q, int64_t domain_id);
// The domain's one nonce, replacing an earlier one.
core::Error upsertTvrNonce(db::Queryer& q, int64_t domain_id, const std::string& nonce);
core::Error deleteTvrNonce(db::Queryer& q, int64_t domain_id);
// The key of (domain, node), made on first use as "<domain id>_<rows the domain has>".
core::Result<std::string> getOrCreateTVRConnKey(db::Queryer& q, int64_t domain_id, const std::string& node_name);

}  // namespace local_tarvocloud::service::domain::store
