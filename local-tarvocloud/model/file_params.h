#pragma once
// The parameters of listing a domain's export files, read from the request.
//
// Plain records: nothing here looks a record up, so no missing-record rule applies; a record
// belongs to whoever holds it and goes to other threads as a copy.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/util/params.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::model {

// The public fields come from the query (form keys equal the JSON keys); the filters are
// derived from them by ParseAndValidateParams.
struct ListMmExportFilesParameters : ListFilesParams {
  util::ListPageParamsImpl Page;
  int64_t DomainID = 0;
  std::string FieldsToSortBy;
  std::string FilterFileType;
  std::string FilterName;
  std::string FilterCreateTimeStartStr;
  std::string FilterCreateTimeEndStr;

  static constexpr auto fields() {
    using P = ListMmExportFilesParameters;
    return std::make_tuple(
        F("", &P::Page, kInline), F("domainId", &P::DomainID, 0, {}, "domainId"),
        F("sort", &P::FieldsToSortBy, 0, {}, "sort"),
        F("filter[fileType]", &P::FilterFileType, 0, {}, "filter[fileType]"),
        F("filter[name]", &P::FilterName, 0, {}, "filter[name]"),
        F("filter[createTime][start]", &P::FilterCreateTimeStartStr, 0, {}, "filter[createTime][start]"),
        F("filter[createTime][end]", &P::FilterCreateTimeEndStr, 0, {}, "filter[createTime][end]"));
  }

  // Binds the query, re-reads the page with its defaults and limits, takes the domain id of
  // the path ("domainId") and derives the filters. Any error is the request's fault.
  core::Error ParseAndValidateParams(http::Context& c);

  std::optional<core::Time> CreateTimeEnd() const override { return create_time_end_; }
  std::optional<core::Time> CreateTimeStart() const override { return create_time_start_; }
  Domain GetDomain() const override { return domain_.value_or(Domain{}); }
  void SetDomain(const Domain& d) { domain_ = d; }
  int Limit() const override { return Page.Limit(); }
  std::vector<std::string> MimeTypesFilter() const override { return mime_types_; }
  std::string NameFilter() const override { return name_filter_; }
  int64_t Offset() const override { return Page.Offset(); }
  void SetLimit(int limit) override { Page.SetLimit(limit); }
  void SetOffset(int64_t offset) override { Page.SetOffset(offset); }
  // FieldsToSortBy split at every comma; empty for an empty text.
  std::vector<std::string> SortBy() const override;

 private:
  std::optional<Domain> domain_;
  std::vector<std::string> mime_types_;
  std::optional<core::Time> create_time_start_, create_time_end_;
  std::string name_filter_;
};

// The MIME types of a comma-separated list of file kinds, in the order given; an unknown
// or empty kind is the error "unknown.field". An empty text gives an empty list.
core::Result<std::vector<std::string>> MimeTypesOfFileTypes(std::string_view kinds);

}  // namespace local_tarvocloud::model
