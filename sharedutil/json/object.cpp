#include "sharedutil/json/object.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/core/panic.h"
#include "platform/core/strings.h"

namespace sharedutil::json {

namespace {

cast::Value DeepGet(const cast::Map& m, const std::vector<std::string_view>& segs, size_t i) {
  auto it = m.find(std::string(segs[i]));
  if (it == m.end()) return cast::Value();
  if (i + 1 == segs.size()) return it->second;
  const cast::Value& v = it->second;
  if (!v.IsNestedObject() || !v.AsMap()) return cast::Value();
  return DeepGet(*v.AsMap(), segs, i + 1);
}

template <class Seg>
void DeepPut(cast::Map& m, const std::vector<Seg>& segs, size_t i, cast::Value v) {
  std::string key(segs[i]);
  if (i + 1 == segs.size()) {
    m.insert_or_assign(std::move(key), std::move(v));
    return;
  }
  cast::MapPtr child;
  auto it = m.find(key);
  if (it != m.end() && it->second.IsNestedObject() && it->second.AsMap())
    child = it->second.AsMap();
  else
    child = std::make_shared<cast::Map>();
  DeepPut(*child, segs, i + 1, std::move(v));
  m.insert_or_assign(std::move(key), cast::Value::ObjectMap(std::move(child)));
}

std::string EscapeKey(std::string_view k) {
  std::string out;
  out.reserve(k.size());
  for (char c : k) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

std::string_view KindText(const ::json::Value& v) {
  switch (v.kind()) {
    case ::json::Value::Kind::kBool:
      return "bool";
    case ::json::Value::Kind::kString:
      return "string";
    case ::json::Value::Kind::kArray:
      return "array";
    case ::json::Value::Kind::kObject:
      return "object";
    default:
      return "number";
  }
}

}  // namespace

cast::Value Object::GetField(std::string_view path) const {
  if (!m_) return cast::Value();
  return DeepGet(*m_, core::strings::Split(path, "."), 0);
}

cast::Value Object::PutField(std::string_view path, cast::Value v) {
  if (!m_) core::Panic("assignment to entry in nil map");
  DeepPut(*m_, core::strings::Split(path, "."), 0, std::move(v));
  return AsValue();
}

void Object::Put(std::string key, cast::Value v) {
  if (!m_) core::Panic("assignment to entry in nil map");
  m_->insert_or_assign(std::move(key), std::move(v));
}

void Object::Remove(std::string_view key) {
  if (m_) m_->erase(std::string(key));
}

Object Object::GetFieldAsObject(std::string_view path) const {
  cast::Value v = GetField(path);
  if (!v.IsNestedObject()) return Object();
  return Object(v.AsMap());
}

std::optional<core::Time> Object::GetFieldAsTime(std::string_view path,
                                                 std::initializer_list<std::string_view> layouts) const {
  cast::Value v = GetField(path);
  if (v.kind() == cast::Kind::kTime) return v.AsTime();
  if (v.kind() != cast::Kind::kString) return std::nullopt;
  std::string_view layout = layouts.size() ? *layouts.begin() : cast::kDateTimeLayout;
  auto t = cast::ParseTime(layout, v.AsText());
  if (!t.ok()) return std::nullopt;
  return *t;
}

Object& Object::OmitEmpty() {
  if (m_) std::erase_if(*m_, [](const auto& kv) { return kv.second.IsNil(); });
  return *this;
}

Object& Object::OmitKey(std::initializer_list<std::string_view> keys) {
  for (auto k : keys) Remove(k);
  return *this;
}

Object Object::Flatten(std::string_view sep) const {
  if (empty()) return *this;
  Object out = Make();
  for (const auto& [k, v] : *m_) {
    std::string key = EscapeKey(k);
    if (v.IsNestedObject()) {
      Object inner = Object(v.AsMap()).Flatten(sep);
      if (inner.empty()) continue;
      for (const auto& [ik, iv] : *inner.m_) out.m_->insert_or_assign(key + std::string(sep) + ik, iv);
      continue;
    }
    out.m_->insert_or_assign(std::move(key), v);
  }
  return out;
}

Object Object::Nested() const {
  if (empty()) return *this;
  Object out = Make();
  for (const auto& [k, v] : *m_) DeepPut(*out.m_, SplitFlatKey(k), 0, v);
  return out;
}

std::vector<std::string> SplitFlatKey(std::string_view key) {
  if (key.find('_') == std::string_view::npos) return {std::string(key)};
  std::vector<size_t> cuts;
  bool flag = false;
  const size_t n = key.size();
  for (size_t i = 0; i < n; ++i) {
    if (key[i] != '_') {
      flag = false;
      continue;
    }
    if (i == 0) continue;
    if (i == n - 1) break;
    if (key[i + 1] != '_' && !flag) cuts.push_back(i);
    flag = true;
  }
  std::vector<std::string> out;
  size_t start = 0;
  cuts.push_back(n);
  for (size_t cut : cuts) {
    std::string_view piece = key.substr(start, cut - start);
    std::string seg;
    for (size_t i = 0; i < piece.size(); ++i) {
      seg += piece[i];
      if (piece[i] == '_' && i + 1 < piece.size() && piece[i + 1] == '_') ++i;
    }
    out.push_back(std::move(seg));
    start = cut + 1;
  }
  return out;
}

core::Result<std::string> Object::JSON() const { return ::json::TryMarshal(*this); }

core::Result<std::optional<std::string>> Object::Value() const {
  if (empty()) return std::optional<std::string>();
  auto s = JSON();
  if (!s.ok()) return s.error();
  return std::optional<std::string>(std::move(s).value());
}

cast::Value FromJSON(const ::json::Value& v) {
  using K = ::json::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      return cast::Value();
    case K::kBool:
      return cast::Value(v.AsBool());
    case K::kString:
      return cast::Value(v.AsString());
    case K::kArray: {
      cast::List l;
      l.reserve(v.size());
      for (const auto& e : v.AsArray()) l.push_back(FromJSON(e));
      return cast::Value(std::move(l));
    }
    case K::kObject: {
      auto m = std::make_shared<cast::Map>();
      for (const auto& [k, e] : v.AsObject()) m->emplace(k, FromJSON(e));
      return cast::Value::PlainMap(std::move(m));
    }
    case K::kNumber:
      return cast::Value::Number(v.AsNumber()->String());
    case K::kInt:
      return cast::Value(v.AsInt());
    case K::kUint:
      return cast::Value(v.AsUint());
    case K::kRaw:
      return cast::Value::Bytes(v.AsRaw()->bytes());
    default:
      return cast::Value(v.AsFloat());
  }
}

namespace {
// Merges a decoded JSON document into the object; an error for anything but an object or null.
core::Error MergeJSON(Object& o, std::string_view text) {
  ::json::Value doc;
  core::Error err = ::json::Unmarshal(text, doc);
  if (err && !core::errors::As<::json::UnmarshalTypeError>(err)) return err;  // a syntax error
  if (doc.IsNull()) return err;
  if (!doc.IsObject())
    return core::errors::New("json: cannot unmarshal " + std::string(KindText(doc)) +
                             " into Go value of type json.Object");
  if (o.IsNil()) o = Object::Make();
  for (const auto& [k, v] : doc.AsObject()) o.map()->insert_or_assign(k, FromJSON(v));
  return err;
}
}  // namespace

core::Error Object::Scan(const cast::Value& src) {
  if (src.kind() != cast::Kind::kBytes) return core::errors::New("Failed to unmarshal JSONB value:" + src.GoString());
  return MergeJSON(*this, src.AsText());
}

}  // namespace sharedutil::json

namespace json {

using sharedutil::cast::Kind;

namespace {

namespace cast = sharedutil::cast;

// A scalar at the reader (null, bool, number, string) as a dynamic value.
cast::Value ReadScalar(Reader& r) {
  switch (r.Peek()) {
    case Reader::Kind::kBool:
      return cast::Value(r.ReadBool());
    case Reader::Kind::kNumber: {
      std::string_view s = r.ReadNumber();
      if (r.use_number) return cast::Value::Number(std::string(s));
      double f;
      if (!detail::ParseFloat64(s, f)) {
        r.TypeErrorNamed("number " + std::string(s), "float64");
        return cast::Value();
      }
      return cast::Value(f);
    }
    case Reader::Kind::kString: {
      std::string s;
      r.ReadString(s);
      return cast::Value(std::move(s));
    }
    default:
      r.ReadNull();
      return cast::Value();
  }
}

// Any JSON value straight into dynamic values, as FromJSON of the decoded document would
// give them (the last of duplicate keys wins), without building the document first. Nesting
// is followed on a stack of its own, so deep input cannot exhaust the thread's stack.
void DecodeAny(Reader& r, cast::Value& out) {
  // The reader's depth limit guards recursive decoders; this one has no recursion to guard.
  struct Lift {
    Reader& r;
    size_t limit = std::exchange(r.max_depth, SIZE_MAX);
    ~Lift() { r.max_depth = limit; }
  } lift{r};
  struct Frame {
    cast::List list;
    cast::MapPtr map;  // null for an array
    std::string key;
  };
  std::vector<Frame> stack;
  cast::Value done;
  for (;;) {
    bool have = false;
    switch (r.Peek()) {
      case Reader::Kind::kArray:
        r.EnterArray();
        stack.push_back(Frame{});
        break;
      case Reader::Kind::kObject:
        r.EnterObject();
        stack.push_back(Frame{{}, std::make_shared<cast::Map>(), {}});
        break;
      case Reader::Kind::kEnd:
        out = cast::Value();
        return;
      default:
        done = ReadScalar(r);
        have = true;
    }
    for (;;) {
      if (have) {
        if (stack.empty()) {
          out = std::move(done);
          return;
        }
        Frame& parent = stack.back();
        if (parent.map)
          parent.map->insert_or_assign(std::move(parent.key), std::move(done));
        else
          parent.list.push_back(std::move(done));
        have = false;
      }
      Frame& top = stack.back();
      if (top.map) {
        std::string_view key;
        if (r.NextKey(key)) {
          top.key.assign(key);
          break;
        }
        done = cast::Value::PlainMap(std::move(top.map));
      } else {
        if (r.NextElement()) break;
        done = cast::Value(std::move(top.list));
      }
      stack.pop_back();
      have = true;
    }
  }
}

}  // namespace

void Codec<sharedutil::cast::Value>::Encode(Writer& w, const sharedutil::cast::Value& v) {
  switch (v.kind()) {
    case Kind::kNil:
      return w.Null();
    case Kind::kBool:
      return w.Bool(v.AsBool());
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
      return w.Int(v.AsInt());
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64:
      return w.Uint(v.AsUint());
    case Kind::kFloat32:
      return w.Float32(static_cast<float>(v.AsDouble()));
    case Kind::kFloat64:
      return w.Float64(v.AsDouble());
    case Kind::kString:
      return w.String(v.AsText());
    case Kind::kBytes: {
      std::vector<uint8_t> b(v.AsText().begin(), v.AsText().end());
      return w.Write(b);
    }
    case Kind::kTime:
      return w.Time(v.AsTime());
    case Kind::kRef:
      if (!v.AsRef()) return w.Null();
      return Encode(w, *v.AsRef());
    case Kind::kObject:
    case Kind::kMap:
      return Codec<sharedutil::json::Object>::Encode(w, sharedutil::json::Object(v.AsMap()));
    case Kind::kList:
      w.BeginArray();
      for (const auto& e : v.AsList()) Encode(w, e);
      return w.EndArray();
    case Kind::kNumber:
      return w.Write(json::Number(v.AsText()));
    case Kind::kError:
      // An error value has no exported fields.
      w.BeginObject();
      return w.EndObject();
  }
}

void Codec<sharedutil::cast::Value>::Decode(Reader& r, sharedutil::cast::Value& v) { DecodeAny(r, v); }

void Codec<sharedutil::json::Object>::Encode(Writer& w, const sharedutil::json::Object& o) {
  if (o.IsNil()) return w.Null();
  std::vector<std::pair<std::string_view, const sharedutil::cast::Value*>> items;
  items.reserve(o.size());
  for (const auto& [k, v] : *o.map()) items.emplace_back(k, &v);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [k, v] : items) {
    w.Key(k);
    Codec<sharedutil::cast::Value>::Encode(w, *v);
  }
  w.EndObject();
}

void Codec<sharedutil::json::Object>::Decode(Reader& r, sharedutil::json::Object& o) {
  auto k = r.Peek();
  if (k == Reader::Kind::kEnd) return;
  if (k == Reader::Kind::kNull) {
    r.ReadNull();
    o = sharedutil::json::Object();
    return;
  }
  if (k != Reader::Kind::kObject) return detail::Mismatch<sharedutil::json::Object>(r);
  if (o.IsNil()) o = sharedutil::json::Object::Make();
  r.EnterObject();
  std::string_view key;
  while (r.NextKey(key)) {
    std::string name(key);
    cast::Value v;
    DecodeAny(r, v);
    o.map()->insert_or_assign(std::move(name), std::move(v));
  }
}

}  // namespace json
