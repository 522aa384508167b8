/*
 * Answers with licence-plate lists from two sources. GetLPRList finds the user's domains, asks the
 * on-site server of each and merges the results into the usual response envelope.
 * GetLPRListsInternal reads one page of stored lists from the service and writes them without an
 * envelope, after converting them to the Stored types, whose field tables fix the JSON.
 */
#include "local-tarvocloud/handler/shared/lpr.h"

#include "local-tarvocloud/handler/shared/files_common.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/records_fields.h"

namespace local_tarvocloud::handler::shared {

namespace {

using service::helper::CommonResponseFields;

struct LPRListBody {
  CommonResponseFields Common;
  std::vector<model::LPRListWithNumbers> ResultObject;
  // The status of the whole response is the one FillCommonFields put into the common part, so that
  // must run before the body is sent.
  int HTTPStatus() const { return Common.HTTPStatus(); }
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("", &LPRListBody::Common, dyn::kInline),
                           dyn::F("resultObject", &LPRListBody::ResultObject));
  }
};

struct GetLPRListSuccessResponse {
  LPRListBody Body;
  const LPRListBody& ResponseBody() const { return Body; }
};

// A stored list as the analytics program reads it: keys in name order, empty ones left out.
struct StoredLPRList {
  std::string Description;
  int64_t ID = 0;
  std::string Name;
  int64_t OwnerID = 0;
  double Score = 0;
  std::string VmsID;
  static constexpr auto fields() {
    using L = StoredLPRList;
    // Leaving out empty values means a score or id of 0 drops its key, so the reader cannot tell
    // zero from unset.
    return std::make_tuple(dyn::F("description", &L::Description, dyn::kOmitEmpty),
                           dyn::F("id", &L::ID, dyn::kOmitEmpty), dyn::F("name", &L::Name, dyn::kOmitEmpty),
                           dyn::F("ownerId", &L::OwnerID, dyn::kOmitEmpty), dyn::F("score", &L::Score, dyn::kOmitEmpty),
                           dyn::F("vmsId", &L::VmsID, dyn::kOmitEmpty));
  }
};

struct StoredLPRListItem {
  std::string FromEmail;
  StoredLPRList LPRList;
  std::string Role;
  static constexpr auto fields() {
    using I = StoredLPRListItem;
    // lprList is the one key here that is written even when everything inside it is empty.
    return std::make_tuple(dyn::F("fromEmail", &I::FromEmail, dyn::kOmitEmpty), dyn::F("lprList", &I::LPRList),
                           dyn::F("role", &I::Role, dyn::kOmitEmpty));
  }
};

// No lists gives an empty optional, which marshals to null, where an empty vector would give []. A
// missing email or role becomes "" and is then left out of the JSON by its field option.
std::optional<std::vector<StoredLPRListItem>> convertLPRListsToResponse(
    const std::vector<model::LPRListWithRole>& lists) {
  if (lists.empty()) return std::nullopt;
  std::vector<StoredLPRListItem> out;
  out.reserve(lists.size());
  for (const auto& l : lists)
    out.push_back(StoredLPRListItem{.FromEmail = l.FromEmail.value_or(""),
                                    .LPRList = {.Description = l.LPRList.Description,
                                                .ID = l.LPRList.ID,
                                                .Name = l.LPRList.Name,
                                                .OwnerID = l.LPRList.OwnerID,
                                                .Score = l.LPRList.Score,
                                                .VmsID = l.LPRList.VmsID},
                                    .Role = l.Role.value_or("")});
  return out;
}

// An absent value and one that does not parse both give def, so "page[limit]=abc" acts like no
// limit at all. Negative numbers parse and are returned as they are; the caller has to deal with
// them.
int64_t QueryInt64Or(http::Context& ec, std::string_view name, int64_t def) {
  auto v = ec.GetQuery(name);
  if (!v) return def;
  auto n = util::ParseInt64(*v);
  return n.ok() ? *n : def;
}

}  // namespace

void GetLPRList(TVCContext& c) {
  std::vector<model::Domain> domains;
  // Only the domain query runs inside DoInCurrentContext. The servers are asked after it has
  // returned, so a slow one is not waited for in there.
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    domains = TC_TRY(c.Services().DomainService()->ListDomainsByCreateUserIDs(c, {c.GetUserFromContext().ID}));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  GetLPRListSuccessResponse r;
  r.Body.Common.FillCommonFields(200);
  for (const auto& d : domains) {
    auto lists = c.Services().TVRServerClient()->GetLPRLists(d);
    // The status was already set to 200, so when one of three servers fails the client gets the
    // lists of the other two and no sign of the gap.
    if (!lists.ok()) continue;
    for (auto& l : *lists) r.Body.ResultObject.push_back(std::move(l));
  }
  c.JSONResponseOk(r);
}

void GetLPRListsInternal(TVCContext& c) {
  http::Context& ec = *c.Engine();
  auto id = util::GetGetInt64ParamEnsure(ec, "userId");
  // The analytics program always names the user; without one this is an unexpected failure.
  if (!id.ok()) return c.ResponseJSONError(core::errors::New(id.error().Message()));
  model::LPRListsPageParams page{.PageLimit = QueryInt64Or(ec, "page[limit]", util::kDefaultPageLimit),
                                 .PageOffset = QueryInt64Or(ec, "page[offset]", 0)};
  // Both fields were set just above, so they can be dereferenced. A limit of -5 becomes the
  // default and an offset of -1 becomes 0, while a limit of 0 is passed on as 0.
  if (*page.PageLimit < 0) page.PageLimit = util::kDefaultPageLimit;
  if (*page.PageOffset < 0) page.PageOffset = 0;
  auto lists = c.Services().LPRService()->GetLPRLists(c, *id, page);
  if (!lists.ok()) return c.ResponseJSONError(lists.error());
  ec.JSONBytes(200, json::Marshal(convertLPRListsToResponse(*lists)));
}

}  // namespace local_tarvocloud::handler::shared
