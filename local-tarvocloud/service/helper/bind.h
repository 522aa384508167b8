#pragma once
// Decoding a request into a record, chosen by method and content type: the query for GET,
// JSON for "application/json", XML for "application/xml" and "text/xml" (child elements
// by the fields' JSON keys), protocol buffers for "application/x-protobuf" (message types
// only), form fields (by each field's form name) otherwise. Fields marked dyn::kRequired
// are then checked, and a record's own ValidateBinding() runs last.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "local-tarvocloud/service/helper/context.h"
#include "platform/http/engine.h"
#include "platform/json/json.h"
#include "platform/xml/xml.h"

namespace local_tarvocloud::service::helper {

// A body longer than the limit of BindWithReadLimit.
extern const core::Error ErrBodyTooLarge;  // "http: request body too large"
// A protocol-buffer body bound into a record that is not a message.
extern const core::Error ErrNotProtoMessage;  // "obj is not ProtoMessage"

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
struct IsVector : std::false_type {};
template <class V>
struct IsVector<std::vector<V>> : std::true_type {};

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

// Child elements by JSON key (the form name when there is none); a repeated element fills a
// list; an embedded record takes the elements of its promoted fields.
template <dyn::Record T>
core::Error FromXML(const xml::Element& el, T& rec);

template <class M>
core::Error SetXMLField(const xml::Element& el, M& m) {
  if constexpr (dyn::Record<M>) {
    return FromXML(el, m);
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type v{};
    TC_CHECK(SetXMLField(el, v));
    m = std::move(v);
    return nullptr;
  } else if constexpr (IsVector<M>::value) {
    typename M::value_type v{};
    TC_CHECK(SetXMLField(el, v));
    m.push_back(std::move(v));
    return nullptr;
  } else {
    return SetField(std::vector<std::string>{el.Text()}, m);
  }
}

// Binds one child element; false when no field takes it.
template <dyn::Record T>
bool XMLChild(const xml::Element& child, T& rec, core::Error& err) {
  bool taken = false;
  dyn::ForEachField<T>([&](const auto& f) {
    if (taken) return;
    using M = typename std::decay_t<decltype(f)>::Member;
    if constexpr (dyn::Record<M>) {
      if (f.opts & dyn::kInline) {
        taken = XMLChild(child, rec.*(f.ptr), err);
        return;
      }
    }
    std::string_view key = f.json.empty() ? f.form : f.json;
    if (key.empty() || key != child.tag) return;
    taken = true;
    err = SetXMLField(child, rec.*(f.ptr));
  });
  return taken;
}

template <dyn::Record T>
core::Error FromXML(const xml::Element& el, T& rec) {
  for (const xml::Element* child : el.ChildElements()) {
    core::Error err;
    XMLChild(*child, rec, err);
    if (err) return err;
  }
  return nullptr;
}

// Missing or empty (the zero value, an absent optional, an empty list) fields marked
// required, embedded and nested records included.
template <class M>
bool IsZero(const M& m) {
  if constexpr (IsOptional<M>::value) {
    return !m.has_value();
  } else if constexpr (IsVector<M>::value || std::is_same_v<M, std::string>) {
    return m.empty();
  } else if constexpr (std::is_arithmetic_v<M>) {
    return m == M{};
  } else {
    return false;
  }
}

template <dyn::Record T>
core::Error CheckRequired(const T& rec) {
  core::Error err;
  dyn::ForEachField<T>([&](const auto& f) {
    if (err) return;
    using M = typename std::decay_t<decltype(f)>::Member;
    const M& m = rec.*(f.ptr);
    std::string_view key = f.json.empty() ? f.form : f.json;
    if ((f.opts & dyn::kRequired) && IsZero(m)) {
      err = core::Errorf("Key: '%s' Error:Field validation for '%s' failed on the 'required' tag", key, key);
      return;
    }
    if constexpr (dyn::Record<M>) {
      err = CheckRequired(m);
    } else if constexpr (IsOptional<M>::value) {
      if constexpr (dyn::Record<typename M::value_type>)
        if (m) err = CheckRequired(*m);
    }
  });
  return err;
}

template <class T>
core::Error Validate(const T& rec) {
  TC_CHECK(CheckRequired(rec));
  if constexpr (requires { rec.ValidateBinding(); }) return rec.ValidateBinding();
  return nullptr;
}

template <dyn::Record T>
core::Error DecodeOnly(http::Context& ec, T& target, int64_t limit) {
  http::Request& r = ec.Request();
  if (r.method == "GET") return FromValues(ec.QueryValues(), target);
  std::string ct = ec.ContentType();
  if (ct == "application/json") {
    std::string body = TC_TRY(ReadBody(r, limit));
    return json::Unmarshal(body, target);
  }
  if (ct == "application/xml" || ct == "text/xml") {
    // A document's tree costs many times its bytes: the parser's own size limit holds on
    // every route, and its nodes are taken from what this request may still build.
    xml::ParseLimits lim;
    std::string body = TC_TRY(ReadBody(r, std::min<int64_t>(limit, static_cast<int64_t>(lim.max_bytes))));
    int64_t made = 0;
    lim.max_nodes = r.parse_cap.Left();
    lim.nodes_made = &made;
    auto doc = xml::Parse(body, lim);
    (void)r.parse_cap.Take(std::min(made, r.parse_cap.Left()));
    if (!doc.ok() && core::errors::Is(doc.error(), xml::ErrTooManyNodes)) return http::ErrTooManyParts;
    if (!doc.ok()) return doc.error();
    if (!doc->Root()) return core::errors::New("EOF");
    return FromXML(*doc->Root(), target);
  }
  if (ct == "application/x-protobuf") {
    if constexpr (requires(std::string s) { target.ParseFromString(s); }) {
      std::string body = TC_TRY(ReadBody(r, limit));
      if (!target.ParseFromString(body)) return core::errors::New("proto: cannot parse invalid wire-format data");
      return nullptr;
    } else {
      return ErrNotProtoMessage;
    }
  }
  TC_CHECK(r.ParseForm());
  return FromValues(r.form, target);
}

template <dyn::Record T>
core::Error Decode(http::Context& ec, T& target, int64_t limit) {
  TC_CHECK(DecodeOnly(ec, target, limit));
  return Validate(target);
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
