#pragma once
// The statements on the tables "lpr_list", "lpr_number" and "lpr_list_share". A live list or
// number has no history time, an active share neither an end user nor an end time. Single-row
// look-ups give no record and no error when nothing matches; lists give an empty list.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/model/records.h"
#include "platform/core/result.h"

namespace db {
class Queryer;
}

namespace local_tarvocloud::service::lpr::store {

// ---- lists ----
core::Result<std::optional<model::LPRList>> getActiveList(db::Queryer& q, int64_t id);
// The live list a live number belongs to.
core::Result<std::optional<model::LPRList>> getListOfNumber(db::Queryer& q, int64_t number_id);
core::Result<std::vector<model::LPRList>> listActiveListsByIDs(db::Queryer& q, const std::vector<int64_t>& ids);
// The live lists holding any of the live numbers.
core::Result<std::vector<model::LPRList>> listListsOfNumbers(db::Queryer& q, const std::vector<int64_t>& number_ids);
// The lists shared to the user (with the share's role and the sharer's email), then the
// user's own, by name.
core::Result<std::vector<model::LPRListWithRole>> listListsWithRole(db::Queryer& q, int64_t user_id, int64_t limit,
                                                                    int64_t offset);
core::Result<std::vector<std::string>> listVMSIDsByOwner(db::Queryer& q, int64_t user_id);
// Sets l.ID.
core::Error createList(db::Queryer& q, model::LPRList& l);
core::Error updateList(db::Queryer& q, const model::LPRList& l);
// The list's live numbers get the history time; then the list.
core::Error markListNumbersDeleted(db::Queryer& q, int64_t list_id, core::Time now);
core::Error markListDeleted(db::Queryer& q, int64_t list_id, core::Time now);
// The lists and all their numbers get the change time, so every holder receives them whole.
core::Error markListsChanged(db::Queryer& q, const std::vector<int64_t>& ids, core::Time now);

// ---- numbers ----
core::Result<std::optional<model::LPRNumber>> getActiveNumber(db::Queryer& q, int64_t id);
// The live numbers of the list among the given ones, compared in upper case.
core::Result<std::vector<model::LPRNumber>> listNumbersIn(db::Queryer& q, int64_t list_id,
                                                          const std::vector<std::string>& numbers);
// The live numbers of the list equal to number.
core::Result<std::vector<model::LPRNumber>> listNumbersEqual(db::Queryer& q, int64_t list_id,
                                                             const std::string& number);
core::Result<std::vector<model::LPRNumber>> listNumbersByList(db::Queryer& q, int64_t list_id);
// A page by id of the list's live numbers containing filter (all when it is empty).
core::Result<std::vector<model::LPRNumber>> listNumbersPage(db::Queryer& q, int64_t list_id, const std::string& filter,
                                                            int64_t limit, int64_t offset);
core::Result<int64_t> countNumbers(db::Queryer& q, int64_t list_id);
// One statement whatever the count; the new numbers in the order given.
core::Result<std::vector<model::LPRNumber>> insertNumbers(db::Queryer& q, const model::LPRList& l,
                                                          const std::vector<std::string>& numbers,
                                                          const std::vector<std::optional<std::string>>& comments);
// A number left unset keeps its value; a comment set to none clears it.
core::Error updateNumber(db::Queryer& q, int64_t id, core::Time now, const std::optional<std::string>& number,
                         const std::optional<std::string>& comment);
core::Error markNumbersDeleted(db::Queryer& q, const std::vector<int64_t>& ids, core::Time now);

// ---- shares ----
core::Result<std::optional<model::LPRListShare>> getActiveShare(db::Queryer& q, int64_t list_id, int64_t from_user_id,
                                                                int64_t user_id);
core::Result<std::vector<model::LPRListShareWithEmail>> listActiveSharesWithEmail(db::Queryer& q, int64_t list_id);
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
// Of the user's own and shared lists: the live ones and their live numbers changed after
// version, and those that went after it.
core::Result<std::vector<model::LPRList>> listChangedLists(db::Queryer& q, int64_t user_id,
                                                           const std::vector<int64_t>& shared, core::Time version);
core::Result<std::vector<model::LPRNumber>> listChangedNumbers(db::Queryer& q, int64_t user_id,
                                                               const std::vector<int64_t>& shared, core::Time version);
core::Result<std::vector<model::LPRList>> listRemovedLists(db::Queryer& q, int64_t user_id,
                                                           const std::vector<int64_t>& shared, core::Time version);
core::Result<std::vector<model::LPRNumber>> listRemovedNumbers(db::Queryer& q, int64_t user_id,
                                                               const std::vector<int64_t>& shared, core::Time version);
// The lists whose share to the user ended after version.
core::Result<std::vector<model::LPRList>> listUnsharedLists(db::Queryer& q, int64_t user_id, core::Time version);

}  // namespace local_tarvocloud::service::lpr::store
