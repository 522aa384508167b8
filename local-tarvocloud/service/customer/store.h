#pragma once
// The statements on the hosted sites: "site", its camera groups ("site_camera_groups") with
// their streams ("site_camera_group_streams"), and the resource table "site_resources". A
// site is live while it has no history time; groups and streams are never deleted. Single-row
// look-ups give no record and no error when nothing matches. Column lists: store_columns.h.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local-tarvocloud/model/site.h"
#include "platform/db/db.h"

namespace local_tarvocloud::service::customer::store {

// Column names and their new values, for an update of some columns of a site.
using Columns = std::vector<std::pair<std::string, db::Arg>>;

core::Result<std::optional<model::Site>> getSite(db::Queryer& q, int64_t id);
// Locked until the transaction ends.
core::Result<std::optional<model::Site>> getSiteForUpdate(db::Queryer& q, int64_t id);
// With its camera groups and their streams.
core::Result<std::optional<model::Site>> getSiteWithGroups(db::Queryer& q, int64_t id);
// The domain's live sites by name.
core::Result<std::vector<model::Site>> listDomainSites(db::Queryer& q, int64_t domain_id);
// The domain's live sites of that name.
core::Result<std::vector<model::Site>> findSitesByName(db::Queryer& q, int64_t domain_id, const std::string& name);
// One of the domain's live sites that is being created, updated, deleted or switched.
core::Result<std::vector<model::Site>> findModifyingSites(db::Queryer& q, int64_t domain_id);
// The domain's existing site: an active one, else one in error; `except` is left out.
core::Result<std::optional<model::Site>> findExistingSite(db::Queryer& q, int64_t domain_id,
                                                          std::optional<int64_t> except = std::nullopt);
// The site's groups with their streams, in the order they were stored.
core::Result<std::vector<model::SiteCameraGroup>> listCameraGroups(db::Queryer& q, int64_t site_id);

// Inserts the record's row, then names its node after the domain and the new id; sets the
// id, the creation time and the node name.
core::Error insertSite(db::Queryer& q, model::Site& s);
// Sets each group's site and id, then inserts its streams.
core::Error insertCameraGroups(db::Queryer& q, int64_t site_id, std::vector<model::SiteCameraGroup>& groups);
// Sets each stream's id.
core::Error insertCameraGroupStreams(db::Queryer& q, std::vector<model::SiteCameraGroupStream>& streams);
// Nothing for an empty list.
core::Error updateSiteColumns(db::Queryer& q, int64_t id, const Columns& cols);
// Every column of the record, so the row becomes the record.
core::Error updateSite(db::Queryer& q, const model::Site& s);
// The record's row and the groups and streams it names; nothing is deleted.
core::Error updateSiteWithGroups(db::Queryer& q, const model::Site& s);
// Marks the site deleted at `now`.
core::Error deleteSite(db::Queryer& q, int64_t id, core::Time now);
// db::ErrNoRows when there is no such site.
core::Error setSiteStatus(db::Queryer& q, int64_t id, const std::string& status);

// The one row of the resource table.
core::Result<std::optional<model::SiteResources>> getSiteResources(db::Queryer& q);

// One modification at a time per domain: concurrent operations on a domain's sites wait here
// for each other until the transaction ends, so what they read next is committed state.
core::Error lockDomain(db::Queryer& q, int64_t domain_id);

}  // namespace local_tarvocloud::service::customer::store
