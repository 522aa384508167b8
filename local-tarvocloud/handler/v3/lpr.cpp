// Licence-plate lists: users keep them, share them, move them in and out of spreadsheets,
// and on-site servers pull what changed since their last version. The plate service runs
// its own transactions, so the handlers open none around it.
#include <memory>
#include <string>
#include <vector>

#include "local-tarvocloud/handler/backend/restapi/operations_lpr.h"
#include "local-tarvocloud/handler/v3/internal.h"
#include "local-tarvocloud/handler/v3/shares.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/list_params.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/util/errors.h"

namespace local_tarvocloud::handler::v3 {

namespace lpr = restapi::lpr;
namespace models = backend::models;

namespace {

// Shared by the create reply and the user's list page. VmsID is copied as stored, and
// createLPRList clears it again for a new list.
models::LPRList convertLPRList(const model::LPRList& l) {
  return models::LPRList{.Description = l.Description,
                         .ID = l.ID,
                         .Name = l.Name,
                         .OwnerID = l.OwnerID,
                         .Score = l.Score,
                         .VmsID = l.VmsID};
}

// A list the user owns has no role, and FromEmail may be unset as well. Both then become "", and
// the reply leaves an empty role out, so a client tells an own list from a shared one by the
// missing field.
std::vector<std::optional<lpr::GetLPRListsByUserOKBodyItems0>> convertLPRListsToResponse(
    const std::vector<model::LPRListWithRole>& lists) {
  // The generated reply type holds optional elements, but each list yields a filled one here. No
  // lists gives an empty array, not null.
  std::vector<std::optional<lpr::GetLPRListsByUserOKBodyItems0>> out;
  out.reserve(lists.size());
  for (const auto& l : lists)
    out.push_back(lpr::GetLPRListsByUserOKBodyItems0{
        .FromEmail = l.FromEmail.value_or(""), .LprList = convertLPRList(l.LPRList), .Role = l.Role.value_or("")});
  return out;
}

// Used for numbers typed in and for numbers read from a workbook. An unset comment becomes "".
// Number is the form the service stored, which can differ from what the client sent: "а123вс77" in
// Cyrillic comes back as "A123BC77".
std::vector<std::optional<models::LprNumber>> convertLPRListNumbersToResponse(const std::vector<model::LPRNumber>& ns) {
  std::vector<std::optional<models::LprNumber>> out;
  out.reserve(ns.size());
  for (const auto& n : ns)
    out.push_back(models::LprNumber{.Comment = n.Comment.value_or(""), .ID = n.ID, .Number = n.Number});
  return out;
}

// TotalCount is the size of the whole list, not of the filtered page. With A123BC77 and X1 stored
// and a filter matching only the first, the reply has one number and a total of 2.
models::LprNumbersWithTotalCount convertLPRListNumbersWithTotalCountToResponse(const model::LPRNumbersPage& page) {
  std::vector<std::optional<models::LprNumbersWithTotalCountLprNumberItems0>> items;
  items.reserve(page.Numbers.size());
  for (const auto& n : page.Numbers)
    items.push_back(models::LprNumbersWithTotalCountLprNumberItems0{
        .Comment = n.Comment.value_or(""), .ID = n.ID, .Number = n.Number});
  return models::LprNumbersWithTotalCount{.LprNumber = std::move(items), .TotalCount = page.Total};
}

std::vector<std::optional<models::LprListShare>> convertLPRListShareToResponse(
    const std::vector<model::LPRListShareWithEmail>& shares) {
  std::vector<std::optional<models::LprListShare>> out;
  out.reserve(shares.size());
  // The e-mails come from the joined row, while role, time and ids sit in the nested share record.
  for (const auto& s : shares)
    out.push_back(models::LprListShare{.Email = s.Email,
                                       .FromEmail = s.FromEmail,
                                       .FromTime = s.LPRListShare.FromTime,
                                       .FromUserID = s.LPRListShare.FromUserID,
                                       .LprListID = s.LPRListShare.LPRListID,
                                       .Role = s.LPRListShare.Role,
                                       .UserID = s.LPRListShare.UserID});
  return out;
}

// Turns the service's diff into the changeset an on-site server applies. Removed entries carry ids
// only, so the server has to match them by VmsID and not by name or plate.
models::LprChangeset convertLPRChangeSet(const model::LPRSyncStatus& st) {
  // Declared outside the two blocks, so a diff without its list half or its number half still
  // replies with empty arrays for that half.
  std::vector<std::optional<models::LprListForVMS>> changed_lists, removed_lists;
  std::vector<std::optional<models::LprNumberForVMS>> changed_numbers, removed_numbers;
  if (st.Lists) {
    for (const auto& l : st.Lists->Changed)
      changed_lists.push_back(
          models::LprListForVMS{.Description = l.Description, .Name = l.Name, .Score = l.Score, .VmsID = l.VmsID});
    // The on-site server drops a removed list by its id alone.
    for (const auto& l : st.Lists->Removed) removed_lists.push_back(models::LprListForVMS{.VmsID = l.VmsID});
  }
  // Independent of the list half: numbers can change while no list does.
  if (st.Numbers) {
    // A number points to its list by the list's on-site id, not by the database id, because that
    // is the id the server knows the list by. An unset one is sent as "".
    for (const auto& n : st.Numbers->Changed)
      changed_numbers.push_back(
          models::LprNumberForVMS{.LprListVmsID = n.LPRListVmsID.value_or(""), .Number = n.Number, .VmsID = n.VmsID});
    // Number is left unset on purpose: the id is enough to drop the entry, and the reply then has
    // no "number" field for it.
    for (const auto& n : st.Numbers->Removed)
      removed_numbers.push_back(models::LprNumberForVMS{.LprListVmsID = n.LPRListVmsID.value_or(""), .VmsID = n.VmsID});
  }
  // Version belongs to exactly this set of changes. The server reports it back through
  // saveLPRSyncStatus, and the next diff starts from there.
  return models::LprChangeset{
      .Lists = models::LprListChangeset{.Changed = std::move(changed_lists), .Removed = std::move(removed_lists)},
      .Numbers =
          models::LprNumberChangeset{.Changed = std::move(changed_numbers), .Removed = std::move(removed_numbers)},
      .Version = st.Version};
}

// The message key itself holds the ids, for example "user 7 has not access to list 12".
// getLPRListShares uses it both for a list that does not exist and for one the user may not see,
// so the two replies look the same.
core::Error NoAccessToList(int64_t user_id, int64_t list_id) {
  return NewAppError(core::Sprintf("user %d has not access to list %d", user_id, list_id),
                     "client activity is forbidden", 403);
}

// The audited operations: the service call, then the record with its outcome, then the reply.
Responder Audited(model::TVCContext& c, const model::User& u, const std::string& key, const core::Error& err,
                  Responder ok) {
  // Sent before the error is looked at, so refused attempts are recorded as well as successful
  // ones. SendAudit picks the ".success" or ".failed" ending from err.
  SendAudit(c, key, err, UserAuditParams(u));
  // On failure the prepared reply in ok is dropped. That is why callers may build it beforehand,
  // or pass nullptr when they already know the call failed.
  if (err) return ErrorResponse(c, err);
  return ok;
}

// Creates a list owned by the signed-in user and replies 201 with the stored record. The audit
// record is written on both paths, each of which goes through Audited once.
Responder createLPRList(model::Services& services, lpr::CreateLPRListParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  const auto& b = params.Body;
  // Only a missing name is replaced, by "". Description and score stay optional so that the
  // service can tell "not given" from a value: a list created without a score comes back with
  // 0.85.
  auto l = c->Services().LPRService()->CreateLPRList(
      *c, u, model::CreateLPRListParams{.Name = b.Name.value_or(""), .Description = b.Description, .Score = b.Score});
  // There is no record to convert on this path, so it must return before *l is read.
  if (!l.ok()) return Audited(*c, u, "audit.lpr.list.create", l.error(), nullptr);
  // The new list has no on-site id yet.
  models::LPRList reply = convertLPRList(*l);
  // An empty id is left out of the reply, so the client sees no "vmsId" at all for a new list.
  reply.VmsID.clear();
  return Audited(*c, u, "audit.lpr.list.create", nullptr, ReplyWith(lpr::NewCreateLPRListCreated(), reply));
}

// The body's fields are handed on as optionals, so a field the client left out stays distinct from
// one it set. Whether the user may change the list is decided by the service, whose error becomes
// the reply: a user with only the "view" role gets 403.
Responder updateLPRList(model::Services& services, lpr::UpdateLPRListParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  const auto& b = params.Body;
  core::Error err = c->Services().LPRService()->UpdateLPRList(
      *c, u, params.LprListID,
      model::UpdateLPRListParams{.Name = b.Name, .Description = b.Description, .Score = b.Score});
  return Audited(*c, u, "audit.lpr.list.update", err, lpr::NewUpdateLPRListOK());
}

// The service checks the rights and removes the list. Deleting the same list again is a failure
// with 404, and it is audited like the first attempt.
Responder deleteLPRList(model::Services& services, lpr::DeleteLPRListParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  core::Error err = c->Services().LPRService()->DeleteLPRList(*c, u, params.LprListID);
  return Audited(*c, u, "audit.lpr.list.delete", err, lpr::NewDeleteLPRListOK());
}

// Lists the user's own lists together with those shared with them. It only reads, so it writes no
// audit record, unlike the operations that change something.
Responder getLPRListsByUser(model::Services& services, lpr::GetLPRListsByUserParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  // Limit and offset pass through unchanged. A request without them gets the first 20 lists, so
  // with 21 lists the last one needs an offset of 20.
  auto lists = c->Services().LPRService()->GetLPRLists(
      *c, u.ID, model::LPRListsPageParams{.PageLimit = params.PageLimit, .PageOffset = params.PageOffset});
  if (!lists.ok()) return ErrorResponse(*c, lists.error());
  return ReplyWith(lpr::NewGetLPRListsByUserOK(), convertLPRListsToResponse(*lists));
}

// Called by an on-site server, so the principal is a domain and not a user. It returns the on-site
// ids of the lists that belong to the user who created the domain.
Responder getLPRListsVMS(model::Services& services, lpr::GetLPRListsVMSParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::Domain& d = PrincipalDomain(principal);
  std::vector<std::string> ids;
  // A domain nobody created has no lists to hold.
  if (d.UserID) {
    // UserID is read here only because the condition above proved that it is set.
    auto r = c->Services().LPRService()->GetLPRListsVMSIDsByUserID(*c, *d.UserID);
    if (!r.ok()) return ErrorResponse(*c, r.error());
    ids = std::move(*r);
  }
  // The payload is always a set optional, even around an empty vector, so a domain without a
  // creator gets "[]" and not null.
  return ReplyWith(lpr::NewGetLPRListsVMSOK(), std::optional<std::vector<std::string>>(std::move(ids)));
}

// Adds the whole body in one service call. A body that repeats a plate, such as "X1" and "x1", is
// refused as a whole and neither is stored.
Responder addNumberToLPRList(model::Services& services, lpr::AddNumberToLPRListParams params,
                             const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  std::vector<model::NewLPRNumber> numbers;
  numbers.reserve(params.Body.size());
  // Null entries of the array are skipped, so [null, {"number":"X1"}] adds one number. An entry
  // without a number is kept and passed on as "", which leaves the decision to the service.
  for (const auto& item : params.Body)
    if (item) numbers.push_back({.Number = item->Number.value_or(""), .Comment = item->Comment});
  auto added = c->Services().LPRService()->AddNumbersToList(*c, u, params.LprListID, numbers);
  if (!added.ok()) return Audited(*c, u, "audit.lpr.list.number.add", added.error(), nullptr);
  return Audited(*c, u, "audit.lpr.list.number.add", nullptr,
                 ReplyWith(lpr::NewAddNumberToLPRListCreated(), convertLPRListNumbersToResponse(*added)));
}

// Number and comment are both optional and passed as they came. If neither is set the service
// refuses with "parameters not set for update". The number is addressed by its own id, so the
// service has to find the list whose rights apply.
Responder updatePlateNumber(model::Services& services, lpr::UpdatePlateNumberParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  core::Error err =
      c->Services().LPRService()->UpdateLPRNumber(*c, u, params.LprNumberID, params.Body.Number, params.Body.Comment);
  return Audited(*c, u, "audit.lpr.list.number.update", err, lpr::NewUpdatePlateNumberOK());
}

// Only the number's id is given, as in updatePlateNumber, so the rights check again rests with the
// service.
Responder deletePlateNumber(model::Services& services, lpr::DeletePlateNumberParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  core::Error err = c->Services().LPRService()->DeleteLPRNumber(*c, u, params.LprNumberID);
  return Audited(*c, u, "audit.lpr.list.number.delete", err, lpr::NewDeletePlateNumberOK());
}

// Deletes numbers by id in one service call with one audit record, however many ids there are. Ids
// that lead to no list are refused with 400, for instance when the same request is sent twice.
Responder bulkDeletePlateNumbers(model::Services& services, lpr::BulkDeletePlateNumbersParams params,
                                 const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  // A request without a body counts as an empty list of ids. The service still gets the call, so
  // the outcome is audited like any other.
  core::Error err =
      c->Services().LPRService()->BulkDeleteLPRNumbers(*c, u, params.Body.value_or(std::vector<int64_t>{}));
  return Audited(*c, u, "audit.lpr.numbers.bulk.delete", err, lpr::NewBulkDeletePlateNumbersOK());
}

// One page of a list's numbers, optionally filtered. The filter text is normalised like a plate,
// so Cyrillic "а123" finds A123BC77, and a letter without a Latin twin makes the request fail.
Responder getLPRListNumbers(model::Services& services, lpr::GetLPRListNumbersParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  auto page =
      c->Services().LPRService()->GetLPRListNumbers(*c, u,
                                                    model::LPRListNumbersParams{.LPRListID = params.LprListID,
                                                                                .FilterAny = params.FilterAny,
                                                                                .PageLimit = params.PageLimit,
                                                                                .PageOffset = params.PageOffset});
  if (!page.ok()) return ErrorResponse(*c, page.error());
  return ReplyWith(lpr::NewGetLPRListNumbersOK(), convertLPRListNumbersWithTotalCountToResponse(*page));
}

// Two steps: read the version this server last confirmed, then collect what changed after it.
// Nothing is stored here, so a server that loses the reply or fails to apply it can ask again and
// gets those changes once more.
Responder getLPRDiff(model::Services& services, lpr::GetLPRDiffParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::Domain& d = PrincipalDomain(principal);
  // Filled inside the transaction's closure and read after it, so it has to live out here.
  model::DomainLPRSyncStatus st;
  core::Error err = DoInTx(*c, [&]() -> core::Error {
    // TC_TRY leaves the closure with the error, which DoInTx then hands back as err. The version
    // is kept per domain and server name, so node-1 and node-2 of one domain advance separately. A
    // missing name is looked up as "".
    st = TC_TRY(c->Services().SynchronizationService()->GetLPRSyncStatus(*c, d, params.ServerName.value_or("")));
    return nullptr;
  });
  if (err) return ErrorResponse(*c, err);
  // A node without a stored version has the zero time, so it gets everything.
  auto diff = c->Services().LPRService()->GetLPRDiffsWithVersion(*c, d, st.DomainVersion);
  if (!diff.ok()) return ErrorResponse(*c, diff.error());
  return ReplyWith(lpr::NewGetLPRDiffOK(), convertLPRChangeSet(*diff));
}

// The second half of the pull: the server confirms the version it got from getLPRDiff, and later
// diffs start from it. Confirming a version that was not fully applied would make the server miss
// changes.
Responder saveLPRSyncStatus(model::Services& services, lpr::SaveLPRSyncStatusParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::Domain& d = PrincipalDomain(principal);
  const auto& b = params.Body;
  // A missing version is passed as the zero time, the same value a node without a stored version
  // has.
  core::Error err = c->Services().SynchronizationService()->SaveLPRSyncStatus(
      *c, d, b.ServerName.value_or(""), b.Version ? b.Version->Time() : core::Time());
  if (err) return ErrorResponse(*c, err);
  return lpr::NewSaveLPRSyncStatusOK();
}

// Unlike getLPRListsByUser, this reads no lists from the database. It asks each installation the
// user created for the lists held there and joins the answers.
Responder getLprLists(model::Services& services, lpr::GetLprListsParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  std::vector<model::Domain> domains;
  // The transaction covers only the reading of the domains. It has ended before the first
  // installation is called, so a slow one does not keep it open.
  core::Error err = DoInTx(*c, [&]() -> core::Error {
    domains = TC_TRY(c->Services().DomainService()->ListDomainsByCreateUserIDs(*c, {u.ID}));
    return nullptr;
  });
  if (err) return ErrorResponse(*c, err);
  std::vector<std::optional<models::LPRListWithNumbers>> out;
  // Installations are asked one after the other, so the time for the reply is the sum of their
  // answers.
  for (const auto& d : domains) {
    // An installation that cannot be reached now just lists nothing.
    auto lists = c->Services().TVRServerClient()->GetLPRLists(d);
    // The failure is kept to a debug log entry and the loop goes on. The reply is therefore still
    // 200 and may be partial, and the client is not told which installation was left out.
    if (!lists.ok()) {
      c->Log().With("domainId", d.ID).With("error", lists.error().Message()).Debug("lpr lists of domain not read");
      continue;
    }
    // An installation's list without items is written as null and not as an empty array, because
    // the optional stays unset. The ids are the installation's own strings, not database ids.
    for (const auto& l : *lists)
      out.push_back(models::LPRListWithNumbers{
          .Description = l.Description,
          .ID = l.ID,
          .Items = l.ItemIds.empty() ? std::nullopt : std::optional<std::vector<std::string>>(l.ItemIds),
          .Name = l.Name,
          .Score = l.Score});
  }
  return ReplyWith(lpr::NewGetLprListsOK(), std::move(out));
}

// Shares every given list with every given user in one call, with one audit record for the whole
// request. Missing ids become an empty list, and sharing a list with its own owner is refused by
// the service.
Responder shareLPRList(model::Services& services, lpr::ShareLPRListParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  core::Error err = c->Services().LPRService()->CreateLPRListShare(
      *c, u, params.Body.LprListIds.value_or(std::vector<int64_t>{}), ShareItems(params.Body.Users));
  return Audited(*c, u, "audit.lpr.list.share", err, lpr::NewShareLPRListOK());
}

// Takes back shares by list ids and users, the reverse of shareLPRList. A user whose share is gone
// can no longer read the list's shares either.
Responder deleteLPRListShare(model::Services& services, lpr::DeleteLPRListShareParams params,
                             const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  core::Error err = c->Services().LPRService()->DeleteLPRListShare(
      *c, u, params.Body.LprListIds.value_or(std::vector<int64_t>{}), DeleteShareItems(params.Body.Users));
  return Audited(*c, u, "audit.lpr.list.share.delete", err, lpr::NewDeleteLPRListShareOK());
}

// Access is checked here and not in the service: GetLPRListShares gets only the list's id and no
// user. The steps above that call must therefore stay in front of it.
Responder getLPRListShares(model::Services& services, lpr::GetLPRListSharesParams params, const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  const int64_t id = params.LprListID;
  auto& plates = *c->Services().LPRService();
  // Shares name other users' addresses: only the owner and those it shares with see them.
  auto list = plates.GetLPRListByID(*c, id);
  // Two different outcomes: an error means the lookup failed, while an empty result means there is
  // no such list. The second gets the same 403 as a foreign list.
  if (!list.ok()) return ErrorResponse(*c, list.error());
  if (!*list) return ErrorResponse(*c, NoAccessToList(u.ID, id));
  // The owner has no share of their own list, so the lookup is made only for others. Without this
  // condition the owner would be refused.
  if ((*list)->OwnerID != u.ID) {
    // Stays empty when the owner has not shared this list with the user, which is no error of the
    // lookup and is checked separately.
    std::optional<model::LPRListShare> share;
    core::Error err = DoInTx(*c, [&]() -> core::Error {
      share = TC_TRY(plates.GetLPRListShareByLPRListAndUsers(*c, id, (*list)->OwnerID, u.ID));
      return nullptr;
    });
    if (err) return ErrorResponse(*c, err);
    if (!share) return ErrorResponse(*c, NoAccessToList(u.ID, id));
  }
  // From here the user is the owner or a sharee. A sharee of whatever role sees all shares of the
  // list, not only their own.
  auto shares = plates.GetLPRListShares(*c, id);
  if (!shares.ok()) return ErrorResponse(*c, shares.error());
  return ReplyWith(lpr::NewGetLPRListSharesOK(), convertLPRListShareToResponse(*shares));
}

// Adds the numbers of an uploaded workbook. A plate already in the list is replaced, not refused
// as in addNumberToLPRList, so a user who may only add gets 403 when the workbook repeats one.
Responder addNumberToLPRListFromExcel(model::Services& services, lpr::AddNumberToLPRListFromExcelParams params,
                                      const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  const std::string key = "audit.lpr.list.number.add.from.excel";
  // Stands in when the request has no file: the service then reads empty input and its result is
  // audited as usual. It is declared before the reference so that it outlives the call.
  io::StringReader empty("");
  io::Reader& workbook = params.BinaryFile ? *params.BinaryFile : empty;
  auto added = c->Services().LPRService()->CreateNumbersExcel(*c, u, workbook, params.LprListID);
  if (!added.ok()) return Audited(*c, u, key, added.error(), nullptr);
  return Audited(*c, u, key, nullptr,
                 ReplyWith(lpr::NewAddNumberToLPRListFromExcelCreated(), convertLPRListNumbersToResponse(*added)));
}

// Exports the list as a workbook. Reading is not enough for this: a user with the "view" role is
// refused with 403, while "add" suffices. No audit record is written.
Responder getLPRListNumbersInExcelFile(model::Services& services, lpr::GetLPRListNumbersInExcelFileParams params,
                                       const std::any& principal) {
  auto c = CreateContext(services, params.HTTPRequest);
  const model::User& u = PrincipalUser(principal);
  auto book = c->Services().LPRService()->ExportNumbersToExcelList(*c, u, params.LprListID);
  if (!book.ok()) return ErrorResponse(*c, book.error());
  auto r = lpr::NewGetLPRListNumbersInExcelFileOK();
  // The reader moves into the responder, which is written out only after this handler has
  // returned. The stream must therefore not refer to anything local to this function.
  r->Payload = ::openapi::Stream{.reader = std::move(*book)};
  return r;
}

}  // namespace

// Fills every slot of this group. Bind deduces the argument types from the function, so a handler
// whose parameters do not fit the slot's type fails to compile. The locator is captured by
// reference.
void bindLpr(restapi::BackendAPI& api, model::Services& services) {
  api.LprCreateLPRListHandler = Bind<lpr::CreateLPRListHandlerFunc>(services, createLPRList);
  api.LprUpdateLPRListHandler = Bind<lpr::UpdateLPRListHandlerFunc>(services, updateLPRList);
  api.LprDeleteLPRListHandler = Bind<lpr::DeleteLPRListHandlerFunc>(services, deleteLPRList);
  api.LprGetLPRListsByUserHandler = Bind<lpr::GetLPRListsByUserHandlerFunc>(services, getLPRListsByUser);
  api.LprGetLPRListsVMSHandler = Bind<lpr::GetLPRListsVMSHandlerFunc>(services, getLPRListsVMS);
  api.LprAddNumberToLPRListHandler = Bind<lpr::AddNumberToLPRListHandlerFunc>(services, addNumberToLPRList);
  api.LprUpdatePlateNumberHandler = Bind<lpr::UpdatePlateNumberHandlerFunc>(services, updatePlateNumber);
  api.LprDeletePlateNumberHandler = Bind<lpr::DeletePlateNumberHandlerFunc>(services, deletePlateNumber);
  api.LprBulkDeletePlateNumbersHandler = Bind<lpr::BulkDeletePlateNumbersHandlerFunc>(services, bulkDeletePlateNumbers);
  api.LprGetLPRListNumbersHandler = Bind<lpr::GetLPRListNumbersHandlerFunc>(services, getLPRListNumbers);
  api.LprGetLPRDiffHandler = Bind<lpr::GetLPRDiffHandlerFunc>(services, getLPRDiff);
  api.LprSaveLPRSyncStatusHandler = Bind<lpr::SaveLPRSyncStatusHandlerFunc>(services, saveLPRSyncStatus);
  // Easily confused with LprGetLPRListsByUserHandler: this one serves the lists held on the
  // installations, the other the lists in the database.
  api.LprGetLprListsHandler = Bind<lpr::GetLprListsHandlerFunc>(services, getLprLists);
  api.LprShareLPRListHandler = Bind<lpr::ShareLPRListHandlerFunc>(services, shareLPRList);
  api.LprDeleteLPRListShareHandler = Bind<lpr::DeleteLPRListShareHandlerFunc>(services, deleteLPRListShare);
  api.LprGetLPRListSharesHandler = Bind<lpr::GetLPRListSharesHandlerFunc>(services, getLPRListShares);
  api.LprAddNumberToLPRListFromExcelHandler =
      Bind<lpr::AddNumberToLPRListFromExcelHandlerFunc>(services, addNumberToLPRListFromExcel);
  api.LprGetLPRListNumbersInExcelFileHandler =
      Bind<lpr::GetLPRListNumbersInExcelFileHandlerFunc>(services, getLPRListNumbersInExcelFile);
}

}  // namespace local_tarvocloud::handler::v3
