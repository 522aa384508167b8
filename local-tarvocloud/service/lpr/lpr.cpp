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
  auto r = TC_TRY(db::Select<LPRList>(c.GetTx(), "SELECT * FROM lpr_list WHERE id = $1 AND history_time IS NULL", id));
  if (r.empty()) return std::optional<LPRList>();
  return std::optional<LPRList>(std::move(r.front()));
}

core::Result<std::optional<model::LPRListShare>> ActiveShare(DBContext& c, int64_t list_id, int64_t from_user_id,
                                                             int64_t user_id) {
  auto r = TC_TRY(db::Select<model::LPRListShare>(c.GetTx(),
                                                  "SELECT * FROM lpr_list_share WHERE lpr_list_id = $1 "
                                                  "AND from_user_id = $2 AND user_id = $3 "
                                                  "AND to_user_id IS NULL AND to_time IS NULL",
                                                  list_id, from_user_id, user_id));
  if (r.empty()) return std::optional<model::LPRListShare>();
  return std::optional<model::LPRListShare>(std::move(r.front()));
}

core::Error CheckAccess(DBContext& c, const model::User& u, const LPRList& l, bool (*permit)(const std::string&)) {
  if (l.OwnerID == u.ID) return nullptr;
  auto s = TC_TRY(ActiveShare(c, l.ID, l.OwnerID, u.ID));
  if (!s || !permit(s->Role)) return ErrNoAccessToList;
  return nullptr;
}

core::Result<std::vector<LPRNumber>> NumbersIn(DBContext& c, int64_t list_id, const std::vector<std::string>& numbers) {
  return db::Select<LPRNumber>(c.GetTx(),
                               "SELECT * FROM lpr_number WHERE lpr_list_id = $1 AND history_time IS NULL "
                               "AND upper(number) = ANY($2::text[])",
                               list_id, numbers);
}

// One statement whatever the count: arrays travel as two parameters, where VALUES would
// stop at the protocol's 65,535.
core::Result<std::vector<LPRNumber>> InsertNumbers(DBContext& c, const LPRList& l,
                                                   const std::vector<std::string>& numbers,
                                                   const std::vector<std::optional<std::string>>& comments) {
  if (numbers.empty()) return std::vector<LPRNumber>();
  return db::Select<LPRNumber>(c.GetTx(),
                               "INSERT INTO lpr_number (number, lpr_list_id, lpr_list_vms_id, comment) "
                               "SELECT t.n, $3, $4, t.c FROM unnest($1::text[], $2::text[]) "
                               "WITH ORDINALITY AS t(n, c, i) ORDER BY t.i "
                               "RETURNING id, number, comment",
                               numbers, comments, l.ID, l.VmsID);
}

core::Error MarkNumbersDeleted(DBContext& c, const std::vector<int64_t>& ids, core::Time now) {
  TC_TRY(
      c.GetTx().Exec("UPDATE lpr_number SET history_time = $2 WHERE id = ANY($1) AND history_time IS NULL", ids, now));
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
    TC_CHECK(InScope(c, [&]() -> core::Error {
      return c.GetTx()
          .QueryRow("INSERT INTO lpr_list (name, description, score, owner_id) VALUES ($1, $2, $3, $4) RETURNING id",
                    l.Name, l.Description, l.Score, l.OwnerID)
          .Scan(l.ID);
    }));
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
      TC_TRY(c.GetTx().Exec(
          "UPDATE lpr_list SET name = $2, description = $3, score = $4, owner_id = $5, change_time = $6 WHERE id = $1",
          l.ID, l.Name, l.Description, l.Score, l.OwnerID, l.ChangeTime));
      return nullptr;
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
      TC_TRY(c.GetTx().Exec("UPDATE lpr_number SET history_time = $2 WHERE lpr_list_id = $1 AND history_time IS NULL",
                            l.ID, now));
      TC_TRY(c.GetTx().Exec("UPDATE lpr_list SET history_time = $2 WHERE id = $1", l.ID, now));
      return nullptr;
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
      out = TC_TRY(db::Select<model::LPRListWithRole>(
          c.GetTx(),
          "SELECT l.*, s.role, u.email FROM lpr_list l "
          "JOIN lpr_list_share s ON s.lpr_list_id = l.id AND s.user_id = $1 "
          "AND s.to_user_id IS NULL AND s.to_time IS NULL "
          "JOIN users u ON u.id = s.from_user_id WHERE l.history_time IS NULL "
          "UNION ALL "
          "SELECT l.*, NULL, NULL FROM lpr_list l WHERE l.owner_id = $1 AND l.history_time IS NULL "
          "ORDER BY name LIMIT $2 OFFSET $3",
          user_id, limit, offset));
      return nullptr;
    }));
    return out;
  }

  core::Result<std::vector<std::string>> GetLPRListsVMSIDsByUserID(DBContext& c, int64_t user_id) override {
    std::vector<std::string> out;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      auto rows =
          TC_TRY(c.GetTx().Query("SELECT vms_id FROM lpr_list WHERE owner_id = $1 AND history_time IS NULL", user_id));
      while (rows.Next()) {
        std::string v;
        TC_CHECK(rows.Scan(v));
        out.push_back(std::move(v));
      }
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
      auto existing = TC_TRY(NumbersIn(c, l.ID, numbers));
      if (!existing.empty()) {
        std::vector<std::string> stored;
        for (const auto& n : existing) stored.push_back(n.Number);
        return HTTPErr(c, 400, "error.numbers.already.exists", "numbers already exists in list",
                       {{"numbers", NumbersText(stored)}, {"listName", l.Name}});
      }
      out = TC_TRY(InsertNumbers(c, l, numbers, comments));
      return nullptr;
    }));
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
        auto same = TC_TRY(db::Select<LPRNumber>(
            c.GetTx(), "SELECT * FROM lpr_number WHERE lpr_list_id = $1 AND number = $2 AND history_time IS NULL", l.ID,
            *normalised));
        if (!same.empty() && same.front().ID != number_id)
          return AppError(core::Sprintf("number %s already exist in list %d", *normalised, l.ID), "", 400);
      }
      TC_TRY(
          c.GetTx().Exec("UPDATE lpr_number SET change_time = $2, number = COALESCE($3, number), "
                         "comment = CASE WHEN $5 THEN $4 ELSE comment END WHERE id = $1",
                         number_id, clock_.Now(), normalised, comment, comment.has_value()));
      return nullptr;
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
      return MarkNumbersDeleted(c, {number_id}, clock_.Now());
    }));
    return SyncForAllViewUsers(c, {l});
  }

  core::Error BulkDeleteLPRNumbers(DBContext& c, const model::User& u,
                                   const std::vector<int64_t>& number_ids) override {
    std::vector<LPRList> lists;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      lists = TC_TRY(db::Select<LPRList>(c.GetTx(),
                                         "SELECT * FROM lpr_list WHERE history_time IS NULL AND id IN "
                                         "(SELECT lpr_list_id FROM lpr_number WHERE id = ANY($1) "
                                         "AND history_time IS NULL)",
                                         number_ids));
      if (lists.empty()) return AppError("not found lpt lists for numbers", "", 400);
      for (const auto& l : lists)
        if (core::Error err = CheckAccess(c, u, l, PermitEdit)) return Forbidden(c, err, "error.no.permission.remove");
      return MarkNumbersDeleted(c, number_ids, clock_.Now());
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
      page.Numbers = TC_TRY(db::Select<LPRNumber>(c.GetTx(),
                                                  "SELECT * FROM lpr_number WHERE lpr_list_id = $1 "
                                                  "AND history_time IS NULL "
                                                  "AND ($2 = '' OR upper(number) LIKE '%' || $2 || '%') "
                                                  "ORDER BY id LIMIT $3 OFFSET $4",
                                                  p.LPRListID, filter, limit, offset));
      return c.GetTx()
          .QueryRow("SELECT count(*) FROM lpr_number WHERE lpr_list_id = $1 AND history_time IS NULL", p.LPRListID)
          .Scan(page.Total);
    }));
    return page;
  }

  core::Result<LPRList> GetLPRListByID(DBContext& c, int64_t lpr_list_id) override {
    std::optional<LPRList> l;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      l = TC_TRY(ActiveList(c, lpr_list_id));
      return nullptr;
    }));
    return l.value_or(LPRList{});
  }

  core::Result<LPRNumber> GetLPRNumberByID(DBContext& c, int64_t number_id) override {
    std::vector<LPRNumber> r;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      r = TC_TRY(db::Select<LPRNumber>(c.GetTx(), "SELECT * FROM lpr_number WHERE id = $1 AND history_time IS NULL",
                                       number_id));
      return nullptr;
    }));
    return r.empty() ? LPRNumber{} : r.front();
  }

  core::Result<std::vector<LPRNumber>> GetNumbersByLPRList(DBContext& c, int64_t lpr_list_id) override {
    std::vector<LPRNumber> r;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      r = TC_TRY(db::Select<LPRNumber>(
          c.GetTx(), "SELECT * FROM lpr_number WHERE lpr_list_id = $1 AND history_time IS NULL", lpr_list_id));
      return nullptr;
    }));
    return r;
  }

  core::Result<model::LPRListShare> GetLPRListShareByLPRListAndUsers(DBContext& c, int64_t lpr_list_id,
                                                                     int64_t owner_id, int64_t user_id) override {
    auto s = TC_TRY(ActiveShare(c, lpr_list_id, owner_id, user_id));
    return s.value_or(model::LPRListShare{});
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
            TC_TRY(c.GetTx().Exec("UPDATE lpr_list_share SET role = $2 WHERE id = $1", s->ID, item.Role));
          } else {
            TC_TRY(
                c.GetTx().Exec("INSERT INTO lpr_list_share (lpr_list_id, role, user_id, from_user_id, from_time) "
                               "VALUES ($1, $2, $3, $4, $5)",
                               id, item.Role, user->ID, u.ID, clock_.Now()));
          }
        }
      }
      // Every user of the lists gets them whole again.
      core::Time now = clock_.Now();
      std::vector<int64_t> ids;
      for (const auto& l : lists) ids.push_back(l.ID);
      TC_TRY(c.GetTx().Exec("UPDATE lpr_list SET change_time = $2 WHERE id = ANY($1)", ids, now));
      TC_TRY(c.GetTx().Exec("UPDATE lpr_number SET change_time = $2 WHERE lpr_list_id = ANY($1)", ids, now));
      return nullptr;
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
        // Only the active rows end: closed ones keep the end they had.
        TC_TRY(c.GetTx().Exec(
            "UPDATE lpr_list_share SET to_user_id = $3, to_time = $4 WHERE lpr_list_id = ANY($1) AND user_id = $2 "
            "AND to_user_id IS NULL AND to_time IS NULL",
            lpr_list_ids, user->ID, u.ID, clock_.Now()));
      }
      return nullptr;
    }));
    return SyncForUnsharedUsers(c, lists);
  }

  core::Result<std::vector<model::LPRListShareWithEmail>> GetLPRListShares(DBContext& c, int64_t lpr_list_id) override {
    std::vector<model::LPRListShareWithEmail> out;
    TC_CHECK(InScope(c, [&]() -> core::Error {
      out = TC_TRY(db::Select<model::LPRListShareWithEmail>(
          c.GetTx(),
          "SELECT s.*, u.email, f.email AS from_email FROM lpr_list_share s "
          "JOIN users u ON u.id = s.user_id JOIN users f ON f.id = s.from_user_id "
          "WHERE s.lpr_list_id = $1 AND s.to_user_id IS NULL AND s.to_time IS NULL",
          lpr_list_id));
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
    auto r = TC_TRY(db::Select<LPRList>(c.GetTx(),
                                        "SELECT l.* FROM lpr_list l JOIN lpr_number n ON n.lpr_list_id = l.id "
                                        "WHERE n.id = $1 AND n.history_time IS NULL AND l.history_time IS NULL",
                                        number_id));
    if (r.empty()) return std::optional<LPRList>();
    return std::optional<LPRList>(std::move(r.front()));
  }

  // The live lists of the ids, all owned by u.
  core::Result<std::vector<LPRList>> OwnedLists(DBContext& c, const model::User& u, const std::vector<int64_t>& ids) {
    std::vector<LPRList> lists;
    if (!ids.empty())
      lists = TC_TRY(
          db::Select<LPRList>(c.GetTx(), "SELECT * FROM lpr_list WHERE id = ANY($1) AND history_time IS NULL", ids));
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
      auto rows = TC_TRY(c.GetTx().Query(
          "SELECT user_id FROM lpr_list_share WHERE lpr_list_id = ANY($1) AND to_user_id IS NULL AND to_time IS NULL",
          ids));
      while (rows.Next()) TC_CHECK(rows.Scan(users.emplace_back()));
      return nullptr;
    }));
    return Publish(c, std::move(users));
  }

  // Everyone whose share of the lists ever ended.
  core::Error SyncForUnsharedUsers(DBContext& c, const std::vector<LPRList>& lists) {
    std::vector<int64_t> ids, users;
    for (const auto& l : lists) ids.push_back(l.ID);
    TC_CHECK(InScope(c, [&]() -> core::Error {
      auto rows =
          TC_TRY(c.GetTx().Query("SELECT user_id FROM lpr_list_share WHERE lpr_list_id = ANY($1) "
                                 "AND to_user_id IS NOT NULL AND to_time IS NOT NULL",
                                 ids));
      while (rows.Next()) TC_CHECK(rows.Scan(users.emplace_back()));
      return nullptr;
    }));
    return Publish(c, std::move(users));
  }

  const core::Clock& clock_;
  ExcelBounds bounds_;
};

core::Result<std::vector<LPRNumber>> Service::CreateNumbersExcel(DBContext& c, const model::User& u,
                                                                 io::Reader& workbook, int64_t lpr_list_id) {
  auto l = TC_TRY(GetLPRListByID(c, lpr_list_id));
  if (l.ID == 0) return NotFound();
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
    auto existing = TC_TRY(NumbersIn(c, l.ID, numbers));
    if (!existing.empty()) {
      if (core::Error err = CheckAccess(c, u, l, PermitEdit)) return Forbidden(c, err, "error.no.permission.remove");
      std::vector<int64_t> ids;
      for (const auto& n : existing) ids.push_back(n.ID);
      TC_CHECK(MarkNumbersDeleted(c, ids, clock_.Now()));
    }
    out = TC_TRY(InsertNumbers(c, l, numbers, comments));
    return nullptr;
  }));
  if (core::Error err = SyncForAllViewUsers(c, {l})) return err;
  return out;
}

core::Result<std::unique_ptr<io::Reader>> Service::ExportNumbersToExcelList(DBContext& c, const model::User& u,
                                                                            int64_t lpr_list_id) {
  auto l = TC_TRY(GetLPRListByID(c, lpr_list_id));
  if (l.ID == 0) return NotFound();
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
    std::vector<int64_t> shared;
    auto rows = TC_TRY(c.GetTx().Query(
        "SELECT lpr_list_id FROM lpr_list_share WHERE user_id = $1 AND to_user_id IS NULL AND to_time IS NULL", user));
    while (rows.Next()) TC_CHECK(rows.Scan(shared.emplace_back()));
    const std::string mine = "(l.owner_id = $1 OR l.id = ANY($2))";
    st.Lists->Changed = TC_TRY(db::Select<LPRList>(
        c.GetTx(), "SELECT l.* FROM lpr_list l WHERE " + mine + " AND l.change_time > $3 AND l.history_time IS NULL",
        user, shared, version));
    st.Numbers->Changed = TC_TRY(
        db::Select<LPRNumber>(c.GetTx(),
                              "SELECT n.* FROM lpr_number n JOIN lpr_list l ON l.id = n.lpr_list_id WHERE " + mine +
                                  " AND n.history_time IS NULL AND n.change_time > $3 AND l.history_time IS NULL",
                              user, shared, version));
    // A server that never synchronised holds nothing of ours to remove: it gets every live
    // list as changed, and only the unshared lists as removed (as for faces).
    if (!version.IsZero()) {
      st.Lists->Removed = TC_TRY(db::Select<LPRList>(
          c.GetTx(), "SELECT l.* FROM lpr_list l WHERE " + mine + " AND l.history_time > $3", user, shared, version));
      st.Numbers->Removed =
          TC_TRY(db::Select<LPRNumber>(c.GetTx(),
                                       "SELECT n.* FROM lpr_number n JOIN lpr_list l ON l.id = n.lpr_list_id WHERE " +
                                           mine + " AND n.history_time > $3",
                                       user, shared, version));
    }
    auto unshared =
        TC_TRY(db::Select<LPRList>(c.GetTx(),
                                   "SELECT l.* FROM lpr_list l WHERE EXISTS (SELECT 1 FROM lpr_list_share s "
                                   "WHERE s.lpr_list_id = l.id AND s.user_id = $1 "
                                   "AND s.to_user_id IS NOT NULL AND s.to_time > $2)",
                                   user, version));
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
