#pragma once
// The statements on the tables "face_list", "face" and "face_list_share" (faces are read with
// their "file_info" row). A live list has no history time, a live face a file row without
// one, an active share neither an end user nor an end time. `get*` give the database's
// no-rows error when nothing matches; `find*` give no record and no error; lists give an
// empty list.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records.h"
#include "platform/core/result.h"

namespace db {
class Queryer;
}
namespace local_tarvocloud::util {
class ListPageParams;
}

namespace local_tarvocloud::service::faces::store {

// ---- lists ----
// Whether the owner has a live list of the name.
core::Result<bool> listNameTaken(db::Queryer& q, const std::string& name, int64_t owner_id);
// Sets l.ID.
core::Error createList(db::Queryer& q, model::FaceListDescription& l);
core::Result<model::FaceListDescription> getActiveList(db::Queryer& q, int64_t id);
core::Result<model::FaceListDescription> getActiveListOfFace(db::Queryer& q, int64_t face_id);
core::Result<std::vector<model::FaceListDescription>> listActiveListsOfFaces(db::Queryer& q,
                                                                             const std::vector<int64_t>& face_ids);
core::Result<std::vector<model::FaceListDescription>> listActiveListsByIDs(db::Queryer& q,
                                                                           const std::vector<int64_t>& ids);
core::Result<std::vector<std::string>> listVMSIDsByOwner(db::Queryer& q, int64_t user_id);
// The lists shared to the user (with the share's role and the sharer's email), then the
// user's own, by name.
core::Result<std::vector<model::FaceListsWithRoleForDB>> listListsWithRole(db::Queryer& q, int64_t user_id);
// Writes name, description, score, change and history time; sets l.OwnerID.
core::Error updateList(db::Queryer& q, model::FaceListDescription& l);
// Sets the history time l holds; sets l.OwnerID.
core::Error markListDeleted(db::Queryer& q, model::FaceListDescription& l);
// The lists and all their faces get the change time, so every holder receives them whole.
core::Error markListsChanged(db::Queryer& q, const std::vector<int64_t>& ids, core::Time now);

// ---- faces ----
core::Result<std::optional<model::FaceDescription>> findActiveFace(db::Queryer& q, int64_t id);
// None asked, none read (no statement).
core::Result<std::vector<model::FaceDescription>> listActiveFaces(db::Queryer& q, const std::vector<int64_t>& ids);
core::Result<std::vector<model::FaceDescription>> listActiveFacesOfList(db::Queryer& q, int64_t list_id);
// A page of the list's live faces; a filter matches any of the text attributes. Sort keys as
// the listing takes them ("-" before a key for descending); an unknown key sorts by upload time,
// newest first.
core::Error listFacesPage(db::Queryer& q, int64_t list_id, const std::string& filter,
                          const std::vector<std::string>& sort, const util::ListPageParams& paging, int64_t& total,
                          std::vector<model::FaceDescription>& out);
core::Result<std::vector<model::FacePreview>> listPreviews(db::Queryer& q, const std::vector<std::string>& vms_ids);
// Sets f.ID; the file row must exist.
core::Error insertFace(db::Queryer& q, model::FaceDescription& f);
// Writes the attributes given and the change time now; false, and no statement, when none is
// given; the database's no-rows error when there is no such face.
core::Result<bool> updateFaceMeta(db::Queryer& q, int64_t face_id, const model::FaceMetaParams& meta, core::Time now);
// The keys that no live file row holds.
core::Result<std::vector<std::string>> listOrphanKeys(db::Queryer& q, const std::vector<std::string>& keys);

// ---- shares ----
core::Result<std::optional<model::FaceListShare>> findActiveShare(db::Queryer& q, int64_t list_id, int64_t from,
                                                                  int64_t user);
core::Result<std::vector<model::FaceListShareWithEmail>> listActiveSharesWithEmail(db::Queryer& q, int64_t list_id);
core::Error updateShareRole(db::Queryer& q, int64_t id, const std::string& role);
core::Error createShare(db::Queryer& q, int64_t list_id, const std::string& role, int64_t user_id, int64_t from_user_id,
                        core::Time now);
// Ends the user's active shares of the lists.
core::Error endShares(db::Queryer& q, const std::vector<int64_t>& list_ids, int64_t user_id, int64_t by,
                      core::Time now);
// The holders of active shares of the lists.
core::Result<std::vector<int64_t>> listActiveShareUsers(db::Queryer& q, const std::vector<int64_t>& list_ids);
// Everyone whose share of the lists ever ended.
core::Result<std::vector<int64_t>> listEndedShareUsers(db::Queryer& q, const std::vector<int64_t>& list_ids);

// ---- changes for on-site servers ----
// The lists actively shared to the user.
core::Result<std::vector<int64_t>> listSharedListIDs(db::Queryer& q, int64_t user_id);
// Of the user's own and shared lists: the live ones and their live faces changed after since,
// and those that went after it.
core::Result<std::vector<model::FaceListDescription>> listChangedLists(db::Queryer& q, int64_t user_id,
                                                                       const std::vector<int64_t>& shared,
                                                                       core::Time since);
core::Result<std::vector<model::FaceDescription>> listChangedFaces(db::Queryer& q, int64_t user_id,
                                                                   const std::vector<int64_t>& shared,
                                                                   core::Time since);
core::Result<std::vector<model::FaceListDescription>> listRemovedLists(db::Queryer& q, int64_t user_id,
                                                                       const std::vector<int64_t>& shared,
                                                                       core::Time since);
core::Result<std::vector<model::FaceDescription>> listRemovedFaces(db::Queryer& q, int64_t user_id,
                                                                   const std::vector<int64_t>& shared,
                                                                   core::Time since);
// The lists whose share to the user ended after since.
core::Result<std::vector<model::FaceListDescription>> listUnsharedLists(db::Queryer& q, int64_t user_id,
                                                                        core::Time since);

}  // namespace local_tarvocloud::service::faces::store
