#pragma once
// Decoding a request into a record, chosen by method and content type: the query for GET,
// JSON for "application/json", form fields (by each field's form name) otherwise.
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "local-tarvocloud/service/helper/context.h"
#include "platform/json/json.h"

namespace local_tarvocloud::service::helper {

// A body longer than the limit of BindWithReadLimit.
extern const core::Error ErrBodyTooLarge;  // "http: request body too large"
// XML and protocol-buffer bodies are not bound here.
extern const core::Error ErrUnsupportedBinding;  // "binding: unsupported content type"

namespace bind_detail {
core::Result<std::string> ReadBody(http::Request& r, int64_t limit);
core::Error ParseScalar(std::string_view text, std::string& out);
core::Error ParseScalar(std::string_view text, bool& out);
core::Error ParseScalar(std::string_view text, int64_t& out);
core::Error ParseScalar(std::string_view text, double& out);

template <class M>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class M>
core::Error SetField(const std::vector<std::string>& values, M& m) {
  if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    m = values;
    return nullptr;
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type v{};
    TC_CHECK(SetField(values, v));
    m = std::move(v);
    return nullptr;
  } else if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool>) {
    return ParseScalar(values.front(), m);
  } else if constexpr (std::is_integral_v<M>) {
    int64_t v = 0;
    TC_CHECK(ParseScalar(values.front(), v));
    if (v < static_cast<int64_t>(std::numeric_limits<M>::min()) ||
        v > static_cast<int64_t>(std::numeric_limits<M>::max()))
      return core::Errorf("strconv.ParseInt: parsing %q: value out of range", values.front());
    m = static_cast<M>(v);
    return nullptr;
  } else if constexpr (std::is_floating_point_v<M>) {
    double v = 0;
    TC_CHECK(ParseScalar(values.front(), v));
    m = static_cast<M>(v);
    return nullptr;
  } else {
    return core::errors::New("binding: unsupported field type");
  }
}

// Fields by form name; embedded records take part with their own fields.
template <dyn::Record T>
core::Error FromValues(const url::Values& vals, T& rec) {
  core::Error err;
  dyn::ForEachField<T>([&](const auto& f) {
    if (err) return;
    using M = typename std::decay_t<decltype(f)>::Member;
    if constexpr (dyn::Record<M>) {
      if (f.opts & dyn::kInline) err = FromValues(vals, rec.*(f.ptr));
    } else {
      if (f.form.empty()) return;
      const auto* vs = vals.Find(f.form);
      if (!vs || vs->empty()) return;
      err = SetField(*vs, rec.*(f.ptr));
    }
  });
  return err;
}

template <dyn::Record T>
core::Error Decode(http::Context& ec, T& target, int64_t limit) {
  http::Request& r = ec.Request();
  if (r.method == "GET") return FromValues(ec.QueryValues(), target);
  std::string ct = ec.ContentType();
  if (ct == "application/json") {
    std::string body = TC_TRY(ReadBody(r, limit));
    return json::Unmarshal(body, target);
  }
  if (ct == "application/xml" || ct == "text/xml" || ct == "application/x-protobuf") return ErrUnsupportedBinding;
  TC_CHECK(r.ParseForm());
  return FromValues(r.form, target);
}
}  // namespace bind_detail

// Decodes the request into target.
template <dyn::Record T>
core::Error Bind(TVCContext& c, T& target) {
  return bind_detail::Decode(*c.Engine(), target, std::numeric_limits<int64_t>::max());
}

// The same with the body limited to limit bytes (ErrBodyTooLarge past it). With keep_body,
// later readers of the body get exactly the bytes the binding read.
template <dyn::Record T>
core::Error BindWithReadLimit(TVCContext& c, T& target, int64_t limit, bool keep_body = false) {
  http::Request& r = c.Engine()->Request();
  std::string body = TC_TRY(bind_detail::ReadBody(r, limit));
  r.body = std::make_unique<io::StringReader>(body);
  r.content_length = static_cast<int64_t>(body.size());
  TC_CHECK(bind_detail::Decode(*c.Engine(), target, limit));
  if (keep_body) r.body = std::make_unique<io::StringReader>(body);
  return nullptr;
}

// Binds the paging parameters, then a limit over 200 becomes 200 and 0 becomes 20.
core::Error FillPageParamsFromContext(TVCContext& c, util::ListPageParamsImpl& p);

}  // namespace local_tarvocloud::service::helper
