#include "local-tarvocloud/service/lpr/lpr.h"

#include <algorithm>
#include <set>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/file_lists_fields.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/lpr/lpr_internal.h"
#include "local-tarvocloud/service/lpr/store.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/excel.h"
#include "local-tarvocloud/util/general.h"
#include "local-tarvocloud/util/logs.h"
#include "platform/db/db.h"
#include "platform/log/log.h"

namespace local_tarvocloud::service::lpr {

const core::Error ErrNoAccessToList = core::errors::New("user has not access to face list");

namespace internal {

using model::DBContext;
using model::LPRList;
using model::LPRNumber;

constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 1000;
constexpr double kDefaultScore = 0.85;
constexpr std::string_view kNoAccessDescription = "user has not access to face list";

core::Error AppError(std::string key, std::string description, int status) {
  return util::AsError(std::make_shared<util::Error>(std::move(key), std::move(description), status));
}

// A scope whose transaction begins at once, so one that only checks still commits cleanly.
core::Error InScope(DBContext& c, const std::function<core::Error()>& fn) {
  return c.DoInCurrentContext([&]() -> core::Error {
    (void)c.GetTx();
    return fn();
  });
}

core::Error NotFound() { return AppError("not.found", "not found", 404); }

core::Error HTTPErr(DBContext& c, int code, std::string key, std::string description,
                    const std::map<std::string, std::string>& values) {
  auto e = util::NewHTTPError(&c.GetContext(), code, std::move(key), std::move(description));
  for (const auto& [k, v] : values) e->SetValue(k, v);
  return core::Error(std::shared_ptr<const core::ErrorBase>(e));
}

// The no-access failure becomes the operation's own 403; anything else passes as it is.
core::Error Forbidden(DBContext& c, const core::Error& err, std::string key) {
  if (core::errors::Is(err, ErrNoAccessToList))
    return HTTPErr(c, 403, std::move(key), std::string(kNoAccessDescription), {});
  return err;
}

std::string NumbersText(const std::vector<std::string>& numbers) {
  std::string out = "[";
  for (size_t i = 0; i < numbers.size(); i++) {
    if (i) out += ", ";
    out += numbers[i];
  }
  return out + "]";
}

core::Result<std::string> Normalise(DBContext& c, const std::string& number) {
  auto n = util::ReplaceCyrillicLetters(number);
  if (!n.ok())
    return HTTPErr(c, 400, "incorrect.symbol.in.plate.number", "plate number contain incorrect symbols",
                   {{"number", number}});
  return *n;
}

std::vector<std::string> NotUnique(const std::vector<std::string>& numbers) {
  std::map<std::string, int> seen;
  std::vector<std::string> out;
  for (const auto& n : numbers)
    if (++seen[n] == 2) out.push_back(n);
  return out;
}

bool PermitView(const std::string&) { return true; }
bool PermitAdd(const std::string& role) { return role == "edit" || role == "add"; }
bool PermitEdit(const std::string& role) { return role == "edit"; }

// ---- queries, each on the scope's transaction ----

core::Result<std::optional<LPRList>> ActiveList(DBContext& c, int64_t id) {
  return store::getActiveList(c.GetTx(), id);
}

core::Result<std::optional<model::LPRListShare>> ActiveShare(DBContext& c, int64_t list_id, int64_t from_user_id,
                                                             int64_t user_id) {
  return store::getActiveShare(c.GetTx(), list_id, from_user_id, user_id);
}

core::Error CheckAccess(DBContext& c, const model::User& u, const LPRList& l, bool (*permit)(const std::string&)) {
  if (l.OwnerID == u.ID) return nullptr;
  auto s = TC_TRY(ActiveShare(c, l.ID, l.OwnerID, u.ID));
  if (!s || !permit(s->Role)) return ErrNoAccessToList;
  return nullptr;
}

}  // namespace internal

namespace {

using namespace internal;
using model::DBContext;
using model::LPRList;
using model::LPRNumber;

class Service final : public model::LPRService {
 public:
  Service(const core::Clock& clock, ExcelBounds bounds) : clock_(clock), bounds_(bounds) {}

  core::Result<LPRList> CreateLPRList(DBContext& c, const model::User& u,
                                      const model::CreateLPRListParams& body) override {
    LPRList l;
    l.Name = body.Name;
    l.OwnerID = u.ID;
    l.Description = body.Description;
    l.Score = body.Score.value_or(kDefaultScore);
    TC_CHECK(InScope(c, [&]() -> core::Error { return store::createList(c.GetTx(), l); }));
    TC_CHECK(Publish(c, {u.ID}));
    return l;
  }

  core::Error UpdateLPRList(DBContext& c, const model::User& u, int64_t lpr_list_id,
                            const model::UpdateLPRListParams& body) override {
    LPRList l;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      auto found = TC_TRY(ActiveList(c, lpr_list_id));
      if (!found) return NotFound();
      l = *found;
      if (core::Error err = CheckAccess(c, u, l, PermitEdit))
        return Forbidden(c, err, "error.no.permission.update.list");
      if (body.Name) l.Name = *body.Name;
      if (body.Description) l.Description = *body.Description;
      if (body.Score) l.Score = *body.Score;
      l.ChangeTime = clock_.Now();
      return store::updateList(c.GetTx(), l);
    }));
    return SyncForAllViewUsers(c, {l});
  }

  core::Error DeleteLPRList(DBContext& c, const model::User& u, int64_t lpr_list_id) override {
    LPRList l;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      auto found = TC_TRY(ActiveList(c, lpr_list_id));
      if (!found) return NotFound();
      l = *found;
      if (core::Error err = CheckAccess(c, u, l, PermitEdit))
        return Forbidden(c, err, "error.no.permission.remove.list");
      core::Time now = clock_.Now();
      TC_CHECK(store::markListNumbersDeleted(c.GetTx(), l.ID, now));
      return store::markListDeleted(c.GetTx(), l.ID, now);
    }));
    return SyncForAllViewUsers(c, {l});
  }

  core::Result<std::vector<model::LPRListWithRole>> GetLPRLists(DBContext& c, int64_t user_id,
                                                                const model::LPRListsPageParams& p) override {
    // Plain variables: clang 14 cannot capture structured bindings in the lambda below.
    const auto paging = Paging(p.PageLimit, p.PageOffset);
    const int64_t limit = paging.first, offset = paging.second;
    std::vector<model::LPRListWithRole> out;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      out = TC_TRY(store::listListsWithRole(c.GetTx(), user_id, limit, offset));
      return nullptr;
    }));
    return out;
  }

  core::Result<std::vector<std::string>> GetLPRListsVMSIDsByUserID(DBContext& c, int64_t user_id) override {
    std::vector<std::string> out;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      out = TC_TRY(store::listVMSIDsByOwner(c.GetTx(), user_id));
      return nullptr;
    }));
    return out;
  }

  core::Result<std::vector<LPRNumber>> AddNumbersToList(DBContext& c, const model::User& u, int64_t lpr_list_id,
                                                        const std::vector<model::NewLPRNumber>& items) override {
    std::vector<LPRNumber> out;
    LPRList l;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      auto found = TC_TRY(ActiveList(c, lpr_list_id));
      if (!found) return NotFound();
      l = *found;
      std::vector<std::string> numbers;
      std::vector<std::optional<std::string>> comments;
      for (const auto& it : items) {
        numbers.push_back(TC_TRY(Normalise(c, it.Number)));
        comments.push_back(it.Comment);
      }
      if (core::Error err = CheckAccess(c, u, l, PermitAdd)) return Forbidden(c, err, "error.no.permission.add");
      if (auto twice = NotUnique(numbers); !twice.empty())
        return HTTPErr(c, 400, "error.numbers.not.unique", "numbers not unique in body",
                       {{"numbers", NumbersText(twice)}});
      auto existing = TC_TRY(store::listNumbersIn(c.GetTx(), l.ID, numbers));
      if (!existing.empty()) {
        std::vector<std::string> stored;
        for (const auto& n : existing) stored.push_back(n.Number);
        return HTTPErr(c, 400, "error.numbers.already.exists", "numbers already exists in list",
                       {{"numbers", NumbersText(stored)}, {"listName", l.Name}});
      }
      out = TC_TRY(store::insertNumbers(c.GetTx(), l, numbers, comments));
      return nullptr;
    }));
    // A body of null items only adds nothing: no server has anything to pull.
    if (out.empty()) return out;
    if (core::Error err = SyncForAllViewUsers(c, {l})) return err;
    return out;
  }

  core::Error UpdateLPRNumber(DBContext& c, const model::User& u, int64_t number_id,
                              const std::optional<std::string>& number,
                              const std::optional<std::string>& comment) override {
    if (!number && !comment) return AppError("parameters not set for update", "", 400);
    LPRList l;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      auto found = TC_TRY(ListOfNumber(c, number_id));
      if (!found) return NotFound();
      l = *found;
      if (core::Error err = CheckAccess(c, u, l, PermitEdit)) return Forbidden(c, err, "error.no.permission.update");
      std::optional<std::string> normalised;
      if (number) {
        normalised = TC_TRY(Normalise(c, *number));
        auto same = TC_TRY(store::listNumbersEqual(c.GetTx(), l.ID, *normalised));
        if (!same.empty() && same.front().ID != number_id)
          return AppError(core::Sprintf("number %s already exist in list %d", *normalised, l.ID), "", 400);
      }
      return store::updateNumber(c.GetTx(), number_id, clock_.Now(), normalised, comment);
    }));
    return SyncForAllViewUsers(c, {l});
  }

  core::Error DeleteLPRNumber(DBContext& c, const model::User& u, int64_t number_id) override {
    LPRList l;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      auto found = TC_TRY(ListOfNumber(c, number_id));
      if (!found) return AppError("not found lpt list for number", "", 400);
      l = *found;
      if (core::Error err = CheckAccess(c, u, l, PermitEdit)) return Forbidden(c, err, "error.no.permission.remove");
      return store::markNumbersDeleted(c.GetTx(), {number_id}, clock_.Now());
    }));
    return SyncForAllViewUsers(c, {l});
  }

  core::Error BulkDeleteLPRNumbers(DBContext& c, const model::User& u,
                                   const std::vector<int64_t>& number_ids) override {
    std::vector<LPRList> lists;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      lists = TC_TRY(store::listListsOfNumbers(c.GetTx(), number_ids));
      if (lists.empty()) return AppError("not found lpt lists for numbers", "", 400);
      for (const auto& l : lists)
        if (core::Error err = CheckAccess(c, u, l, PermitEdit)) return Forbidden(c, err, "error.no.permission.remove");
      return store::markNumbersDeleted(c.GetTx(), number_ids, clock_.Now());
    }));
    return SyncForAllViewUsers(c, lists);
  }

  core::Result<model::LPRNumbersPage> GetLPRListNumbers(DBContext& c, const model::User& u,
                                                        const model::LPRListNumbersParams& p) override {
    // Plain variables: clang 14 cannot capture structured bindings in the lambda below.
    const auto paging = Paging(p.PageLimit, p.PageOffset);
    const int64_t limit = paging.first, offset = paging.second;
    std::string filter;
    if (p.FilterAny && !p.FilterAny->empty()) filter = TC_TRY(util::ReplaceCyrillicLetters(*p.FilterAny));
    model::LPRNumbersPage page;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      auto found = TC_TRY(ActiveList(c, p.LPRListID));
      if (!found) return NotFound();
      if (core::Error err = CheckAccess(c, u, *found, PermitView)) return Forbidden(c, err, "error.no.permission.get");
      page.Numbers = TC_TRY(store::listNumbersPage(c.GetTx(), p.LPRListID, filter, limit, offset));
      page.Total = TC_TRY(store::countNumbers(c.GetTx(), p.LPRListID));
      return nullptr;
    }));
    return page;
  }

  core::Result<std::optional<LPRList>> GetLPRListByID(DBContext& c, int64_t lpr_list_id) override {
    std::optional<LPRList> l;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      l = TC_TRY(ActiveList(c, lpr_list_id));
      return nullptr;
    }));
    return l;
  }

  core::Result<std::optional<LPRNumber>> GetLPRNumberByID(DBContext& c, int64_t number_id) override {
    std::optional<LPRNumber> r;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      r = TC_TRY(store::getActiveNumber(c.GetTx(), number_id));
      return nullptr;
    }));
    return r;
  }

  core::Result<std::vector<LPRNumber>> GetNumbersByLPRList(DBContext& c, int64_t lpr_list_id) override {
    std::vector<LPRNumber> r;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      r = TC_TRY(store::listNumbersByList(c.GetTx(), lpr_list_id));
      return nullptr;
    }));
    return r;
  }

  core::Result<std::optional<model::LPRListShare>> GetLPRListShareByLPRListAndUsers(DBContext& c, int64_t lpr_list_id,
                                                                                    int64_t owner_id,
                                                                                    int64_t user_id) override {
    return ActiveShare(c, lpr_list_id, owner_id, user_id);
  }

  // ---- spreadsheets (excel.cpp) ----
  core::Result<std::vector<LPRNumber>> CreateNumbersExcel(DBContext& c, const model::User& u, io::Reader& workbook,
                                                          int64_t lpr_list_id) override;
  core::Result<std::unique_ptr<io::Reader>> ExportNumbersToExcelList(DBContext& c, const model::User& u,
                                                                     int64_t lpr_list_id) override;

  // ---- sharing ----
  core::Error CreateLPRListShare(DBContext& c, const model::User& u, const std::vector<int64_t>& lpr_list_ids,
                                 const std::vector<model::ShareUserItem>& items) override {
    std::vector<LPRList> lists;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      lists = TC_TRY(OwnedLists(c, u, lpr_list_ids));
      for (const auto& item : items) {
        auto user = TC_TRY(c.Services().UserService()->GetUserByEmail(c, item.Email));
        if (!user) return AppError("error.share.user.not.found", "", 400);
        if (user->ID == u.ID) return AppError("can not share list to owner", "", 400);
        for (int64_t id : lpr_list_ids) {
          auto s = TC_TRY(ActiveShare(c, id, u.ID, user->ID));
          if (s && s->Role == item.Role) continue;
          if (s) {
            TC_CHECK(store::updateShareRole(c.GetTx(), s->ID, item.Role));
          } else {
            TC_CHECK(store::createShare(c.GetTx(), id, item.Role, user->ID, u.ID, clock_.Now()));
          }
        }
      }
      // Every user of the lists gets them whole again.
      core::Time now = clock_.Now();
      std::vector<int64_t> ids;
      for (const auto& l : lists) ids.push_back(l.ID);
      return store::markListsChanged(c.GetTx(), ids, now);
    }));
    return SyncForAllViewUsers(c, lists);
  }

  core::Error DeleteLPRListShare(DBContext& c, const model::User& u, const std::vector<int64_t>& lpr_list_ids,
                                 const std::vector<model::DeleteShareUserItem>& items) override {
    std::vector<LPRList> lists;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      lists = TC_TRY(OwnedLists(c, u, lpr_list_ids));
      for (const auto& item : items) {
        auto user = TC_TRY(c.Services().UserService()->GetUserByEmail(c, item.Email));
        if (!user) return AppError(core::Sprintf("user with name %s for del share not found", item.Email), "", 400);
        for (int64_t id : lpr_list_ids) {
          auto s = TC_TRY(ActiveShare(c, id, u.ID, user->ID));
          if (!s)
            return AppError(
                core::Sprintf("user with name %s has not share from user %d for face list %d", item.Email, u.ID, id),
                "", 400);
        }
        TC_CHECK(store::endShares(c.GetTx(), lpr_list_ids, user->ID, u.ID, clock_.Now()));
      }
      return nullptr;
    }));
    return SyncForUnsharedUsers(c, lists);
  }

  core::Result<std::vector<model::LPRListShareWithEmail>> GetLPRListShares(DBContext& c, int64_t lpr_list_id) override {
    std::vector<model::LPRListShareWithEmail> out;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      out = TC_TRY(store::listActiveSharesWithEmail(c.GetTx(), lpr_list_id));
      return nullptr;
    }));
    return out;
  }

  // ---- changes for on-site servers ----
  core::Result<model::LPRSyncStatus> GetLPRDiffsWithVersion(DBContext& c, const model::Domain& d,
                                                            core::Time version) override;

 private:
  static std::pair<int64_t, int64_t> Paging(std::optional<int64_t> limit, std::optional<int64_t> offset) {
    int64_t l = limit.value_or(kDefaultLimit);
    if (l > kMaxLimit) l = kMaxLimit;
    return {l, offset.value_or(0)};
  }

  core::Result<std::optional<LPRList>> ListOfNumber(DBContext& c, int64_t number_id) {
    return store::getListOfNumber(c.GetTx(), number_id);
  }

  // The live lists of the ids, all owned by u.
  core::Result<std::vector<LPRList>> OwnedLists(DBContext& c, const model::User& u, const std::vector<int64_t>& ids) {
    std::vector<LPRList> lists;
    if (!ids.empty()) lists = TC_TRY(store::listActiveListsByIDs(c.GetTx(), ids));
    if (lists.size() != ids.size()) return AppError("some lpr lists not exist", "", 400);
    for (const auto& l : lists)
      if (l.OwnerID != u.ID)
        return AppError(core::Sprintf("user %d has not access to list %d", u.ID, l.ID), "client activity is forbidden",
                        403);
    return lists;
  }

  // After the commit: the change stands whatever happens here, and a failure is returned so
  // the caller learns that the servers were not told.
  core::Error Publish(DBContext& c, std::vector<int64_t> users) {
    users = util::SortAndDelDuplicateInt64(std::move(users));
    if (users.empty()) return nullptr;
    core::Error err = c.Services().QueueService()->PublishUserNeedLPRSynchronization(c.GetContext(), users);
    if (err) util::LogWithError(c.Log(), err, "failed publishing lpr synchronization request");
    return err;
  }

 public:
  // The owners and active share holders of the lists, told after the change committed.
  core::Error SyncForAllViewUsers(DBContext& c, const std::vector<LPRList>& lists) {
    if (lists.empty()) return nullptr;
    std::vector<int64_t> ids, users;
    for (const auto& l : lists) {
      ids.push_back(l.ID);
      users.push_back(l.OwnerID);
    }
    TC_CHECK(InScope(c, [&]() -> core::Error {
      auto holders = TC_TRY(store::listActiveShareUsers(c.GetTx(), ids));
      users.insert(users.end(), holders.begin(), holders.end());
      return nullptr;
    }));
    return Publish(c, std::move(users));
  }

  // Everyone whose share of the lists ever ended.
  core::Error SyncForUnsharedUsers(DBContext& c, const std::vector<LPRList>& lists) {
    std::vector<int64_t> ids, users;
    for (const auto& l : lists) ids.push_back(l.ID);
    TC_CHECK(InScope(c, [&]() -> core::Error {
      users = TC_TRY(store::listEndedShareUsers(c.GetTx(), ids));
      return nullptr;
    }));
    return Publish(c, std::move(users));
  }

  const core::Clock& clock_;
  ExcelBounds bounds_;
};

core::Result<std::vector<LPRNumber>> Service::CreateNumbersExcel(DBContext& c, const model::User& u,
                                                                 io::Reader& workbook, int64_t lpr_list_id) {
  auto found = TC_TRY(GetLPRListByID(c, lpr_list_id));
  if (!found) return NotFound();
  const LPRList& l = *found;
  auto tooLarge = [&] { return HTTPErr(c, 413, "error.request.body.too.large", "request body too large", {}); };
  util::ExcelLimits limits;
  limits.MaxBodyBytes = bounds_.MaxBodyBytes;
  limits.MaxPartBytes = bounds_.MaxPartBytes;
  limits.MaxTotalBytes = 4 * bounds_.MaxPartBytes;
  auto entries = util::ParseExcel(workbook, limits);
  if (!entries.ok()) {
    if (core::errors::Is(entries.error(), util::ErrExcelTooLarge)) return tooLarge();
    c.Log().With("ERROR", std::string("Unable to parse excel doc")).With("error", entries.error().Message()).Info("");
    return entries.error();
  }

  // Everything is checked before anything changes, and the removals of replaced numbers
  // and the insertion commit together: a failing insert leaves the list as it was.
  std::vector<std::string> numbers;
  std::vector<std::optional<std::string>> comments;
  std::vector<LPRNumber> out;
  TC_CHECK(InScope(c, [&]() -> core::Error {
    if (core::Error err = CheckAccess(c, u, l, PermitAdd)) return Forbidden(c, err, "error.no.permission.add");
    for (const auto& [number, comment] : *entries) {
      numbers.push_back(TC_TRY(Normalise(c, number)));
      comments.emplace_back(comment);
    }
    if (numbers.empty()) return nullptr;
    if (auto twice = NotUnique(numbers); !twice.empty())
      return HTTPErr(c, 400, "error.numbers.not.unique", "numbers not unique in body",
                     {{"numbers", NumbersText(twice)}});
    auto existing = TC_TRY(store::listNumbersIn(c.GetTx(), l.ID, numbers));
    if (!existing.empty()) {
      if (core::Error err = CheckAccess(c, u, l, PermitEdit)) return Forbidden(c, err, "error.no.permission.remove");
      std::vector<int64_t> ids;
      for (const auto& n : existing) ids.push_back(n.ID);
      TC_CHECK(store::markNumbersDeleted(c.GetTx(), ids, clock_.Now()));
    }
    out = TC_TRY(store::insertNumbers(c.GetTx(), l, numbers, comments));
    return nullptr;
  }));
  if (core::Error err = SyncForAllViewUsers(c, {l})) return err;
  return out;
}

core::Result<std::unique_ptr<io::Reader>> Service::ExportNumbersToExcelList(DBContext& c, const model::User& u,
                                                                            int64_t lpr_list_id) {
  auto found = TC_TRY(GetLPRListByID(c, lpr_list_id));
  if (!found) return NotFound();
  const LPRList& l = *found;
  TC_CHECK(InScope(c, [&]() -> core::Error {
    if (core::Error err = CheckAccess(c, u, l, PermitAdd)) return Forbidden(c, err, "error.no.permission.export");
    return nullptr;
  }));
  auto numbers = TC_TRY(GetNumbersByLPRList(c, lpr_list_id));
  auto file = TC_TRY(WriteNumbersWorkbook(numbers));
  return std::unique_ptr<io::Reader>(std::make_unique<io::StringReader>(std::move(file)));
}

core::Result<model::LPRSyncStatus> Service::GetLPRDiffsWithVersion(DBContext& c, const model::Domain& d,
                                                                   core::Time version) {
  int64_t user = d.UserID.value_or(0);
  // Taken before the reads and set back: a change whose commit lands after the reads but
  // whose time is earlier still comes with the next pull.
  core::Time next = clock_.Now().Add(-5 * core::Second);
  model::LPRSyncStatus st;
  st.Version = next;
  st.Numbers.emplace();
  st.Lists.emplace();
  TC_CHECK(InScope(c, [&]() -> core::Error {
    auto& tx = c.GetTx();
    auto shared = TC_TRY(store::listSharedListIDs(tx, user));
    st.Lists->Changed = TC_TRY(store::listChangedLists(tx, user, shared, version));
    st.Numbers->Changed = TC_TRY(store::listChangedNumbers(tx, user, shared, version));
    // A server that never synchronised holds nothing of ours to remove: it gets every live
    // list as changed, and only the unshared lists as removed (as for faces).
    if (!version.IsZero()) {
      st.Lists->Removed = TC_TRY(store::listRemovedLists(tx, user, shared, version));
      st.Numbers->Removed = TC_TRY(store::listRemovedNumbers(tx, user, shared, version));
    }
    auto unshared = TC_TRY(store::listUnsharedLists(tx, user, version));
    st.Lists->Removed.insert(st.Lists->Removed.end(), unshared.begin(), unshared.end());
    return nullptr;
  }));
  return st;
}

}  // namespace

std::shared_ptr<model::LPRService> NewLPRService(const core::Clock& clock, ExcelBounds bounds) {
  return std::make_shared<Service>(clock, bounds);
}

}  // namespace local_tarvocloud::service::lpr
