#include "local-tarvocloud/model/file_params.h"

#include "local-tarvocloud/util/errors.h"
#include "platform/core/strings.h"

namespace local_tarvocloud::model {

namespace {

core::Error BindInt(const url::Values& q, std::string_view key, int64_t& out) {
  const auto* vs = q.Find(key);
  if (!vs || vs->empty()) return nullptr;
  out = TC_TRY(util::ParseInt64(vs->front()));
  return nullptr;
}

void BindString(const url::Values& q, std::string_view key, std::string& out) {
  const auto* vs = q.Find(key);
  if (vs && !vs->empty()) out = vs->front();
}

core::Result<std::optional<core::Time>> ParseOptionalTime(const std::string& s) {
  if (s.empty()) return std::optional<core::Time>();
  return std::optional<core::Time>(TC_TRY(core::Time::ParseRFC3339(s)));
}

}  // namespace

core::Result<std::vector<std::string>> MimeTypesOfFileTypes(std::string_view kinds) {
  std::vector<std::string> out;
  if (kinds.empty()) return out;
  for (std::string_view kind : core::strings::Split(kinds, ",")) {
    const auto* types = BelongsToFileType(kind);
    if (!types) return util::ErrUnknownField;
    out.insert(out.end(), types->begin(), types->end());
  }
  return out;
}

std::vector<std::string> ListMmExportFilesParameters::SortBy() const {
  if (FieldsToSortBy.empty()) return {};
  auto fields = core::strings::Split(FieldsToSortBy, ",");
  return {fields.begin(), fields.end()};
}

core::Error ListMmExportFilesParameters::ParseAndValidateParams(http::Context& c) {
  const url::Values& q = c.QueryValues();
  int64_t limit = Page.LimitInternal;
  TC_CHECK(BindInt(q, "page[offset]", Page.OffsetInternal));
  TC_CHECK(BindInt(q, "page[limit]", limit));
  Page.LimitInternal = static_cast<int>(limit);
  TC_CHECK(BindInt(q, "domainId", DomainID));
  BindString(q, "sort", FieldsToSortBy);
  BindString(q, "filter[fileType]", FilterFileType);
  BindString(q, "filter[name]", FilterName);
  BindString(q, "filter[createTime][start]", FilterCreateTimeStartStr);
  BindString(q, "filter[createTime][end]", FilterCreateTimeEndStr);

  // A negative page is no page at all: the list answers its first page of the default size.
  auto page = util::ParsePageParamsFromContextOrDefault(c);
  if (page.ok()) {
    Page = *page;
  } else if (const auto* bad = core::errors::As<util::Error>(page.error()); bad && bad->ErrorStr == "page.negative") {
    Page = util::ListPageParamsImpl{};
    Page.LimitInternal = util::kDefaultPageLimit;
  } else {
    return page.error();
  }

  Domain d;
  d.ID = TC_TRY(util::GetPathInt64ParamEnsure(c, "domainId"));
  domain_ = d;

  mime_types_ = TC_TRY(MimeTypesOfFileTypes(FilterFileType));
  create_time_start_ = TC_TRY(ParseOptionalTime(FilterCreateTimeStartStr));
  create_time_end_ = TC_TRY(ParseOptionalTime(FilterCreateTimeEndStr));
  name_filter_ = c.Query("filter[name]");
  return nullptr;
}

}  // namespace local_tarvocloud::model
