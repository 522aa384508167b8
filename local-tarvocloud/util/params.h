#pragma once
// Readers of path, query, form and header parameters that turn a missing or
// malformed parameter into a ready error, and the paging reader.
#include <any>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/dyn/fields.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::util {

class ListPageParams {
 public:
  virtual ~ListPageParams() = default;
  virtual int Limit() const = 0;
  virtual int64_t Offset() const = 0;
  virtual void SetLimit(int limit) = 0;
  virtual void SetOffset(int64_t offset) = 0;
};

struct ListPageParamsImpl : ListPageParams {
  int64_t OffsetInternal = 0;
  int LimitInternal = 0;

  int Limit() const override { return LimitInternal; }
  int64_t Offset() const override { return OffsetInternal; }
  void SetLimit(int limit) override { LimitInternal = limit; }
  void SetOffset(int64_t offset) override { OffsetInternal = offset; }

  static constexpr auto fields() {
    return std::make_tuple(dyn::F("page[offset]", &ListPageParamsImpl::OffsetInternal, dyn::kNone, {}, "page[offset]"),
                           dyn::F("page[limit]", &ListPageParamsImpl::LimitInternal, dyn::kNone, {}, "page[limit]"));
  }
};

class ListPageSortings {
 public:
  virtual ~ListPageSortings() = default;
  virtual std::vector<std::string> SortBy() const = 0;
};

class Page {
 public:
  virtual ~Page() = default;
  virtual std::any Content() const = 0;
  virtual int CountInPage() const = 0;
  virtual int64_t TotalCount() const = 0;
};

inline constexpr int kDefaultPageLimit = 20;
inline constexpr int kMaxPageLimit = 200;

// "page[offset]" and "page[limit]" from the query or a form body: a limit over 200
// becomes 200, 0 becomes 20, unreadable numbers give offset 0 and limit 20. A
// negative limit or offset is refused with a 400 error ("page.negative").
// The form readers here refuse a body or query that does not parse with a 400 error
// ("form.unreadable") instead of reading it as a missing value.
core::Result<ListPageParamsImpl> ParsePageParamsFromContextOrDefault(http::Context& c);

std::string GetString(http::Context& c, std::string_view name, std::string_view def);
core::Result<core::Time> GetTime(http::Context& c, std::string_view name);
int64_t GetPathInt64Param(http::Context& c, std::string_view name, int64_t def);
core::Result<int64_t> GetPathInt64ParamEnsure(http::Context& c, std::string_view name);
int64_t GetGetInt64Param(http::Context& c, std::string_view name, int64_t def);
core::Result<int64_t> GetGetInt64ParamEnsure(http::Context& c, std::string_view name);
core::Result<std::vector<int64_t>> GetGetInt64ParamManyValuesEnsure(http::Context& c, std::string_view name);
core::Result<std::string> GetPostParamStringEnsure(http::Context& c, std::string_view name);
core::Result<core::Time> GetPostParamTimeEnsure(http::Context& c, std::string_view name);
core::Result<int64_t> GetPostParamInt64Ensure(http::Context& c, std::string_view name);
core::Result<bool> GetPostParamBoolEnsure(http::Context& c, std::string_view name);
core::Result<int64_t> GetHeaderInt64Ensure(http::Context& c, std::string_view name);
core::Result<std::string> GetHeaderStringEnsure(http::Context& c, std::string_view name);

// Go's strconv.ParseInt(s, 10, 64) and ParseBool, with their error texts.
core::Result<int64_t> ParseInt64(std::string_view s);
core::Result<bool> ParseBool(std::string_view s);

}  // namespace local_tarvocloud::util
