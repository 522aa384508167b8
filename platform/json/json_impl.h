/*
 * Turns C++ values into JSON text and back, choosing the code for each type at compile time. Enc
 * and Dec are the centre: an ordered chain of type tests picks a Codec, a hook method, a built-in
 * shape or a record, and containers call back into them for their elements. A record goes through
 * a FieldTable, built once per type from fields(), whose entries hold function pointers that reach
 * one member from the root object. Errors are kept in the Writer or Reader rather than returned,
 * so the entry points at the end check error() after the walk.
 */
#pragma once
// Template machinery of json.h; include json.h, not this file.
#include <algorithm>
#include <limits>
#include <tuple>

#include "platform/core/fmt.h"
#include "platform/core/panic.h"
#include "platform/core/thread_owned.h"

namespace json {

// The unspecialized template only carries a marker. HasCodec looks for the absence of kBuiltin, so
// a specialization must not declare a member of that name or it would be ignored.
template <class T, class Enable>
struct Codec {
  static constexpr bool kBuiltin = true;
};

namespace detail {

template <class T>
concept HasCodec = !requires {
  Codec<T>::kBuiltin;
};
// Only the call on a const object is tested, not its result type; EncMarshalJSON sorts out whether
// the hook returns a Result or plain text.
template <class T>
concept HasMarshalJSON = requires(const T& t) {
  t.MarshalJSON();
};
// The hook must return something convertible to core::Error. One that returns void does not match,
// and Dec then moves on to its later branches.
template <class T>
concept HasUnmarshalJSON = requires(T& t, std::string_view s) {
  { t.UnmarshalJSON(s) } -> std::convertible_to<core::Error>;
};
template <class T>
concept HasMarshalText = requires(const T& t) {
  t.MarshalText();
};
template <class T>
concept HasUnmarshalText = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::convertible_to<core::Error>;
};

// Elem exists only in the matching specialization of this and the following traits, so code must
// test value before naming it.
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Elem = T;
};
template <class T>
struct IsPtr : std::false_type {};
template <class T>
struct IsPtr<std::unique_ptr<T>> : std::true_type {
  using Elem = T;
  static std::unique_ptr<T> Make() { return std::make_unique<T>(); }
};
template <class T>
struct IsPtr<std::shared_ptr<T>> : std::true_type {
  using Elem = T;
  static std::shared_ptr<T> Make() { return std::make_shared<T>(); }
};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {
  using Elem = T;
  static constexpr size_t kN = N;
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Mapped = V;
  // std::map<std::string, V> iterates in byte order already, which is Go's order.
  static constexpr bool kSortedText =
      std::is_same_v<K, std::string> && (std::is_same_v<C, std::less<std::string>> || std::is_same_v<C, std::less<>>);
};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using Key = K;
  using Mapped = V;
  static constexpr bool kSortedText = false;
};
// Covers the two types that KeyText and EncQuoted treat as text. Decoding is narrower: Dec and
// ParseKey fill only std::string, which owns its characters.
template <class T>
concept StringLike = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
// bool has its own branches. Plain char is left out on purpose of the numeric branches, so a char
// member fails to compile in Enc and Dec; int8_t and uint8_t are signed char and unsigned char and
// do count.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
// An optional list or map stands for a Go slice or map that can be nil: nullopt is null, and a
// present but empty one is [] or {}. GoName therefore prints it without a leading star.
template <class T>
concept NilableList = IsOptional<T>::value &&
    (IsVector<typename IsOptional<T>::Elem>::value || IsMap<typename IsOptional<T>::Elem>::value);

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<core::Result<T>> : std::true_type {};

// ---- helpers in json.cpp
void AppendBase64(std::string& out, const uint8_t* p, size_t n);
core::Error DecodeBase64(std::string_view s, std::vector<uint8_t>& out);
std::string GoNameFromTypeid(const std::type_info& t);
// Go's case folding of a key for the second, case-insensitive match.
void FoldName(std::string_view in, std::string& out);
bool IsValidNumber(std::string_view s);
core::Error InvalidStringUse(std::string_view item, const std::string& type);
core::Error InvalidUnquotedUse(const std::string& type);
std::string_view KindName(Reader::Kind k);
// Drops the package part for error texts: "models.Account" gives "Account", and a name without a
// dot is returned whole.
template <class T>
std::string StructName() {
  std::string n = GoName<T>();
  auto p = n.rfind('.');
  return p == std::string::npos ? n : n.substr(p + 1);
}

// Enc and Dec are declared ahead because the helpers below call them for nested values.
// Argument-dependent lookup would not search detail for a std type, so a call placed before any
// declaration would not find them.
template <class T>
void Enc(Writer& w, const T& v);
template <class T>
void Dec(Reader& r, T& v);

// Decides what kOmitEmpty leaves out. The NilableList test must come before the plain optional
// one: an optional holding an empty vector counts as empty, while an optional holding 0 or "" does
// not.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasCodec<T>) {
    // A codec without IsEmpty makes its type never empty; Codec<core::Time> relies on this, so a
    // zero time is still written.
    if constexpr (requires { Codec<T>::IsEmpty(v); })
      return Codec<T>::IsEmpty(v);
    else
      return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<std::underlying_type_t<T>>(v) == 0;
  } else if constexpr (StringLike<T>) {
    return v.empty();
  } else if constexpr (NilableList<T>) {
    return !v.has_value() || v->empty();
  } else if constexpr (IsOptional<T>::value || IsPtr<T>::value) {
    return !v;
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsStdArray<T>::value) {
    // An array counts as empty by its length alone, so an array of three zeros is kept.
    return IsStdArray<T>::kN == 0;
  } else {
    return false;  // records and other structs are never empty
  }
}

// ---- encoding

template <class T>
void EncQuoted(Writer& w, const T& v) {
  if constexpr (IsOptional<T>::value || IsPtr<T>::value) {
    if (!v) return w.Null();
    return EncQuoted(w, *v);
  } else if constexpr (StringLike<T>) {
    std::string inner;
    AppendString(inner, v, w.escape_html());
    w.Sep();
    AppendString(w.buffer(), inner, false);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    // The number or bool goes to a separate buffer first, so a failure such as NaN is passed on
    // before an opening quote reaches the real output.
    std::string tmp;
    Writer inner(tmp);
    Enc(inner, v);
    if (inner.error()) return w.Fail(inner.error());
    w.Sep();
    w.buffer() += '"';
    w.buffer() += tmp;
    w.buffer() += '"';
  } else {
    Enc(w, v);  // ",string" only applies to scalars
  }
}

// Runs the hook and copies its text through AppendCompact, so the hook may return loosely spaced
// JSON. Both a failing hook and text that AppendCompact rejects are wrapped in a MarshalerError
// that names the type.
template <class T>
void EncMarshalJSON(Writer& w, const T& v) {
  auto res = v.MarshalJSON();
  if constexpr (IsResult<decltype(res)>::value) {
    if (!res.ok()) return w.Fail(core::MakeError<MarshalerError>(GoName<T>(), res.error(), "MarshalJSON"));
    // Sep() has to come before bytes are appended directly to buffer(), as this bypasses the
    // Writer's own value methods.
    w.Sep();
    if (auto e = AppendCompact(w.buffer(), *res, w.escape_html()))
      w.Fail(core::MakeError<MarshalerError>(GoName<T>(), e, "MarshalJSON"));
  } else {
    w.Sep();
    if (auto e = AppendCompact(w.buffer(), std::string_view(res), w.escape_html()))
      w.Fail(core::MakeError<MarshalerError>(GoName<T>(), e, "MarshalJSON"));
  }
}

// Copies the hook's text into a std::string, which lets MarshalText return a Result, a std::string
// or another type that std::string can be built from.
template <class T>
core::Result<std::string> TextOf(const T& v) {
  auto res = v.MarshalText();
  if constexpr (IsResult<decltype(res)>::value) {
    if (!res.ok()) return core::Error(core::MakeError<MarshalerError>(GoName<T>(), res.error(), "MarshalText"));
    return std::string(*res);
  } else {
    return std::string(res);
  }
}

template <class K>
core::Result<std::string> KeyText(const K& k) {
  if constexpr (StringLike<K>) {
    return std::string(k);
  } else if constexpr (HasMarshalText<K>) {
    return TextOf(k);
  } else if constexpr (std::is_enum_v<K>) {
    // An enum key is written as its number, matching ParseKey, which reads it back through the
    // underlying type.
    return KeyText(static_cast<std::underlying_type_t<K>>(k));
  } else if constexpr (Integer<K>) {
    // 24 bytes hold any 64-bit integer, since -9223372036854775808 and 18446744073709551615 take
    // 20 characters each. This is why the error code of to_chars is not looked at.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, k);
    return std::string(buf, r.ptr);
  } else {
    // The condition depends on K, so the assertion fires only when this branch is instantiated for
    // an unsupported key.
    static_assert(sizeof(K) == 0, "json: map key must be a string, an integer or have MarshalText");
  }
}

// Writes keys in byte order of their text, which makes the output independent of hash order or a
// custom comparator. Integer keys sort as text too: -1, 1, 10, 2.
template <class M>
void EncMap(Writer& w, const M& m) {
  using Traits = IsMap<M>;
  w.BeginObject();
  if constexpr (Traits::kSortedText) {
    for (const auto& [k, v] : m) {
      w.Key(k);
      Enc(w, v);
    }
  } else {
    // The pairs point at the mapped values instead of copying them, which holds because m is const
    // and is not changed during the walk.
    std::vector<std::pair<std::string, const typename Traits::Mapped*>> items;
    items.reserve(m.size());
    for (const auto& [k, v] : m) {
      auto kt = KeyText(k);
      if (!kt.ok()) {
        w.Fail(kt.error());
        // A key that fails is dropped and the loop goes on. The error is already in the writer,
        // and the entry points return it in place of the output.
        continue;
      }
      items.emplace_back(std::move(kt).value(), &v);
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : items) {
      w.Key(k);
      Enc(w, *v);
    }
  }
  w.EndObject();
}

// ---- record field tables

template <class T>
struct FieldEntry {
  // A view that owns nothing, so the field name it points at must outlive the table.
  std::string_view name;
  // The key text is prepared once for each escaping mode, and folded holds the form that Find
  // compares in its second pass.
  std::string key_html, key_plain, folded;
  unsigned opts = 0;
  // The number of inlined records between the root and the member; 0 means a direct member.
  int depth = 0;
  void (*encode)(Writer&, const T&) = nullptr;
  bool (*empty)(const T&) = nullptr;
  void (*decode)(Reader&, T&) = nullptr;
};

// The start of a compile-time path. MemberPath steps are stacked on it, so Base::id inside Derived
// is MemberPath<MemberPath<RootPath<Derived>, 0>, 0>, and Get on that yields root.base.id.
template <class Root>
struct RootPath {
  using Type = Root;
  static const Root& Get(const Root& r) { return r; }
  static Root& Mut(Root& r) { return r; }
};

template <class Parent, size_t I>
struct MemberPath {
  using PT = typename Parent::Type;
  // Fetched from fields() at compile time, so options can be tested with if constexpr and Type can
  // be derived from the member pointer.
  static constexpr auto kField = std::get<I>(dyn::FieldsOf<PT>());
  using Type = typename std::remove_cvref_t<decltype(kField)>::Member;
  template <class R>
  static const Type& Get(const R& r) {
    return Parent::Get(r).*(kField.ptr);
  }
  template <class R>
  static Type& Mut(R& r) {
    return Parent::Mut(r).*(kField.ptr);
  }
};

template <class T>
void DecQuoted(Reader& r, T& v);

// Supplies the plain static functions whose addresses go into a FieldEntry. The choice between
// quoted and normal form is made here at compile time, not for each value.
template <class Root, class P>
struct Leaf {
  static constexpr unsigned kOpts = P::kField.opts;
  static void Encode(Writer& w, const Root& root) {
    if constexpr (kOpts & dyn::kString)
      EncQuoted(w, P::Get(root));
    else
      Enc(w, P::Get(root));
  }
  static bool Empty(const Root& root) { return IsEmpty(P::Get(root)); }
  static void Decode(Reader& r, Root& root) {
    if constexpr (kOpts & dyn::kString)
      DecQuoted(r, P::Mut(root));
    else
      Dec(r, P::Mut(root));
  }
};

template <class Root, class Path>
void AddFields(std::vector<FieldEntry<Root>>& out, int depth);

void FinishEntryKeys(std::string_view name, std::string& key_html, std::string& key_plain, std::string& folded);

// Appends the entry for one member, or the entries of an inlined record. Taking all three Leaf
// addresses instantiates them, so a JSON field's type must be both encodable and decodable even if
// the program only ever does one.
template <class Root, class P>
void AddField(std::vector<FieldEntry<Root>>& out, int depth) {
  constexpr auto f = P::kField;
  // Tested first, and the other branches are then discarded, so a kNoJSON member may have a type
  // that JSON code cannot handle.
  if constexpr ((f.opts & dyn::kNoJSON) != 0) {
    return;
  } else if constexpr ((f.opts & dyn::kInline) != 0) {
    static_assert(dyn::Record<typename P::Type>, "json: an inline field must be a record with fields()");
    // An inlined record adds no entry of its own; its members are listed in its place, one level
    // deeper.
    AddFields<Root, P>(out, depth + 1);
  } else {
    if (f.json.empty()) return;
    FieldEntry<Root> e;
    e.name = f.json;
    FinishEntryKeys(f.json, e.key_html, e.key_plain, e.folded);
    e.opts = f.opts;
    e.depth = depth;
    e.encode = &Leaf<Root, P>::Encode;
    e.empty = &Leaf<Root, P>::Empty;
    e.decode = &Leaf<Root, P>::Decode;
    out.push_back(std::move(e));
  }
}

template <class Root, class Path>
void AddFields(std::vector<FieldEntry<Root>>& out, int depth) {
  using C = typename Path::Type;
  constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(dyn::FieldsOf<C>())>>;
  // The comma fold runs left to right, so entries follow the order of fields(), and that becomes
  // the order of the output.
  [&]<size_t... I>(std::index_sequence<I...>) { (AddField<Root, MemberPath<Path, I>>(out, depth), ...); }
  (std::make_index_sequence<N>{});
}

template <class T>
struct FieldTable {
  std::vector<FieldEntry<T>> fields;

  // Flattens the record, then filters by name. Derived in the tests flattens to id(1), kind(1),
  // name(0), kind(1), x(1), id(0), with depths in brackets. The inner id loses to depth 0, the two
  // kinds tie and both go, and name, x, id remain. The cost is quadratic in the number of fields
  // but is paid once per type.
  FieldTable() {
    std::vector<FieldEntry<T>> all;
    AddFields<T, RootPath<T>>(all, 0);
    // Go's rule for promoted fields: the shallowest of a name wins; a tie hides them all.
    for (size_t i = 0; i < all.size(); ++i) {
      int min_depth = all[i].depth, at_min = 0;
      for (const auto& o : all)
        if (o.name == all[i].name) min_depth = std::min(min_depth, o.depth);
      for (const auto& o : all)
        if (o.name == all[i].name && o.depth == min_depth) ++at_min;
      bool first_of_name = true;
      for (size_t j = 0; j < i; ++j)
        if (all[j].name == all[i].name && all[j].depth == min_depth) first_of_name = false;
      if (all[i].depth == min_depth && at_min == 1 && first_of_name) fields.push_back(all[i]);
    }
  }

  // Looks a key up in two passes, and the exact pass covers the whole table before folding is
  // tried, so "ID" cannot land in a field "id" when "ID" exists. hint is the slot after the last
  // exact match, so a document in field order hits on the first comparison.
  const FieldEntry<T>* Find(std::string_view key, size_t& hint, std::string& scratch) const {
    const size_t n = fields.size();
    for (size_t k = 0; k < n; ++k) {
      size_t i = hint + k;
      // hint may equal n after a match on the last field. With k below n the sum stays under 2n,
      // so one subtraction brings it back into range.
      if (i >= n) i -= n;
      const auto& f = fields[i];
      if (f.name.size() == key.size() && std::memcmp(f.name.data(), key.data(), key.size()) == 0) {
        hint = i + 1;
        return &f;
      }
    }
    // Reached only after a miss, so keys spelled exactly never pay for folding. The first field in
    // table order wins, and hint is left as it was.
    FoldName(key, scratch);
    for (const auto& f : fields)
      if (f.folded == scratch) return &f;
    return nullptr;
  }

  static const FieldTable& Get() {
    // Initialized on first use, once even with several threads, and only read afterwards. Building
    // it takes the addresses of the encode and decode functions without calling them, so a record
    // that contains itself does not re-enter this initialization.
    static const FieldTable table;
    return table;
  }
};

template <dyn::Record T>
void EncRecord(Writer& w, const T& v) {
  const auto& table = FieldTable<T>::Get();
  w.BeginObject();
  const bool html = w.escape_html();
  for (const auto& f : table.fields) {
    if ((f.opts & dyn::kOmitEmpty) && f.empty(v)) continue;
    // The key was escaped when the table was built, so it must match the writer's HTML mode.
    w.RawKey(html ? f.key_html : f.key_plain);
    f.encode(w, v);
  }
  w.EndObject();
}

// The order of these tests is a priority list: a codec beats MarshalJSON, which beats MarshalText,
// and all three beat the type's own shape. A record with MarshalJSON therefore never uses its
// fields().
template <class T>
void Enc(Writer& w, const T& v) {
  if constexpr (HasCodec<T>) {
    Codec<T>::Encode(w, v);
  } else if constexpr (HasMarshalJSON<T>) {
    EncMarshalJSON(w, v);
  } else if constexpr (HasMarshalText<T>) {
    auto t = TextOf(v);
    if (!t.ok()) return w.Fail(t.error());
    w.String(*t);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Enc(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (Integer<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    // This branch takes std::string, string_view and character pointers or arrays.
    w.Float64(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(std::string_view(v));
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    // Bytes become one base64 string, so {1, 2, 3} is written as "AQID" and not as an array.
    if constexpr (std::is_same_v<E, uint8_t>) {
      w.Sep();
      AppendBase64(w.buffer(), v.data(), v.size());
    } else {
      w.BeginArray();
      for (const auto& e : v) Enc(w, e);
      w.EndArray();
    }
  } else if constexpr (IsStdArray<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Enc(w, e);
    w.EndArray();
  } else if constexpr (IsOptional<T>::value || IsPtr<T>::value) {
    if (!v) return w.Null();
    Enc(w, *v);
  } else if constexpr (IsMap<T>::value) {
    EncMap(w, v);
  } else if constexpr (dyn::Record<T>) {
    EncRecord(w, v);
  } else {
    static_assert(sizeof(T) == 0, "json: type cannot be encoded; give it fields(), MarshalJSON or a json::Codec");
  }
}

// ---- decoding

template <class T>
void Mismatch(Reader& r) {
  r.TypeError<T>(KindName(r.Peek()));
  r.SkipValue();
}

// Succeeds only if all of s is consumed and the value fits T; out is untouched otherwise. "1.5"
// stops at the dot and fails, and 300 parses as 64 bits but is refused for int8_t.
template <class T>
bool ParseInteger(std::string_view s, T& out) {
  if constexpr (std::is_signed_v<T>) {
    int64_t n;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        n > static_cast<int64_t>(std::numeric_limits<T>::max()))
      return false;
    out = static_cast<T>(n);
  } else {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    uint64_t n;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(n);
  }
  return true;
}
// strconv.ParseFloat: false when out of range.
bool ParseFloat64(std::string_view s, double& out);
bool ParseFloat32(std::string_view s, float& out);

// v is assigned only after a successful parse, so a number that does not fit leaves the old value.
// An enum takes any number its underlying type can hold, named or not.
template <class T>
void StoreNumber(Reader& r, std::string_view s, T& v) {
  if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> u{};
    if (!ParseInteger(s, u)) return r.TypeError<T>(std::string("number ") + std::string(s));
    v = static_cast<T>(u);
  } else if constexpr (Integer<T>) {
    T n{};
    if (!ParseInteger(s, n)) return r.TypeError<T>(std::string("number ") + std::string(s));
    v = n;
  } else if constexpr (std::is_same_v<T, double>) {
    double f;
    if (!ParseFloat64(s, f)) return r.TypeError<T>(std::string("number ") + std::string(s));
    v = f;
  } else {
    float f;
    if (!ParseFloat32(s, f)) return r.TypeError<T>(std::string("number ") + std::string(s));
    v = f;
  }
}

// Converts a map key from its text. False means the entry must be dropped, for one of two reasons:
// a failing hook aborts the decoding, while a malformed number only records a type error.
template <class K>
bool ParseKey(Reader& r, const std::string& s, K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    k = s;
  } else if constexpr (HasUnmarshalText<K>) {
    if (auto e = k.UnmarshalText(s)) {
      r.Abort(e);
      return false;
    }
  } else if constexpr (std::is_enum_v<K>) {
    std::underlying_type_t<K> u{};
    if (!ParseInteger(s, u)) {
      r.TypeError<K>("number " + s);
      return false;
    }
    k = static_cast<K>(u);
  } else if constexpr (Integer<K>) {
    // Keys go through strconv.ParseInt, which takes a leading '+'.
    std::string_view digits = s;
    if constexpr (std::is_signed_v<K>) {
      // from_chars does not accept a plus sign, so "+7" is cut to "7". The test for a following
      // minus keeps "+-7" from being read as -7.
      if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
    }
    if (!ParseInteger(digits, k)) {
      r.TypeError<K>("number " + s);
      return false;
    }
  } else {
    static_assert(sizeof(K) == 0, "json: map key must be a string, an integer or have UnmarshalText");
  }
  return true;
}

// Fills the members named in the document and leaves the others as they were; null changes
// nothing. A repeated key is decoded into the same member again.
template <dyn::Record T>
void DecRecord(Reader& r, T& v) {
  auto k = r.Peek();
  if (k == Reader::Kind::kNull) return r.ReadNull();
  if (k != Reader::Kind::kObject) return Mismatch<T>(r);
  const auto& table = FieldTable<T>::Get();
  r.EnterObject();
  std::string_view key;
  std::string scratch;
  size_t hint = 0;
  while (r.NextKey(key)) {
    const FieldEntry<T>* f = table.Find(key, hint, scratch);
    if (!f) {
      // An unknown field is recorded as an error only on request, and either way its value is
      // skipped so that the members after it are still filled.
      if (r.disallow_unknown) r.SaveError(core::Errorf("json: unknown field %q", key));
      r.SkipValue();
      continue;
    }
    // Errors raised inside decode take the struct and field name from this context. PopField must
    // restore the outer one before the abort check returns.
    auto saved = r.PushField(&StructName<T>, f->name);
    f->decode(r, v);
    r.PopField(saved);
    if (r.aborted()) return;
  }
}

// Decodes in the same order of preference as Enc. Mismatches are recorded and decoding continues,
// but an error from a hook aborts the whole document.
template <class T>
void Dec(Reader& r, T& v) {
  using K = Reader::Kind;
  if constexpr (HasCodec<T>) {
    Codec<T>::Decode(r, v);
  } else if constexpr (HasUnmarshalJSON<T>) {
    // Without this check the hook would be called when there is no value left. A null does reach
    // the hook as raw text, unlike in the UnmarshalText branch below.
    if (r.Peek() == K::kEnd) return;
    std::string_view raw = r.RawValue();
    if (auto e = v.UnmarshalJSON(raw)) r.Abort(e);
  } else if constexpr (HasUnmarshalText<T>) {
    auto k = r.Peek();
    if (k == K::kNull) return r.ReadNull();
    if (k != K::kString) return Mismatch<T>(r);
    std::string s;
    r.ReadString(s);
    if (auto e = v.UnmarshalText(s)) r.Abort(e);
  } else if constexpr (std::is_same_v<T, bool>) {
    auto k = r.Peek();
    if (k == K::kBool)
      v = r.ReadBool();
    else if (k == K::kNull)
      r.ReadNull();
    else
      Mismatch<T>(r);
  } else if constexpr (Integer<T> || std::is_floating_point_v<T> || std::is_enum_v<T>) {
    auto k = r.Peek();
    if (k == K::kNumber)
      StoreNumber(r, r.ReadNumber(), v);
    else if (k == K::kNull)
      r.ReadNull();
    else
      Mismatch<T>(r);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto k = r.Peek();
    if (k == K::kString)
      r.ReadString(v);
    else if (k == K::kNull)
      r.ReadNull();
    else
      Mismatch<T>(r);
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    auto k = r.Peek();
    if (k == K::kNull) {
      r.ReadNull();
      v.clear();
      return;
    }
    // Bytes may arrive as base64 text or as an array of numbers; the array form falls through to
    // the general loop.
    if constexpr (std::is_same_v<E, uint8_t>) {
      if (k == K::kString) {
        std::string s;
        r.ReadString(s);
        if (auto e = DecodeBase64(s, v)) r.SaveError(e);
        return;
      }
    }
    if (k != K::kArray) return Mismatch<T>(r);
    r.EnterArray();
    size_t i = 0;
    while (r.NextElement()) {
      // Existing elements are decoded in place, so members that the document does not mention keep
      // their old values. The resize after the loop cuts off what is left over.
      if (i >= v.size()) v.emplace_back();
      Dec(r, v[i]);
      ++i;
      if (r.aborted()) return;
    }
    v.resize(i);
  } else if constexpr (IsStdArray<T>::value) {
    auto k = r.Peek();
    if (k == K::kNull) return r.ReadNull();
    if (k != K::kArray) return Mismatch<T>(r);
    r.EnterArray();
    size_t i = 0;
    while (r.NextElement()) {
      // Elements beyond the fixed size are skipped without an error, and slots the document does
      // not reach are reset: [1] read into {9, 9, 9} gives {1, 0, 0}.
      if (i < v.size())
        Dec(r, v[i]);
      else
        r.SkipValue();
      ++i;
      if (r.aborted()) return;
    }
    for (; i < v.size(); ++i) v[i] = typename IsStdArray<T>::Elem{};
  } else if constexpr (IsOptional<T>::value || IsPtr<T>::value) {
    auto k = r.Peek();
    if (k == K::kNull) {
      r.ReadNull();
      v.reset();
      return;
    }
    // Returning here keeps a missing value from turning an empty optional or pointer into a
    // present one.
    if (k == K::kEnd) return;
    // An object that exists already is reused, so other holders of a shared_ptr see the decoded
    // data.
    if (!v) {
      if constexpr (IsOptional<T>::value)
        v.emplace();
      else
        v = IsPtr<T>::Make();
    }
    Dec(r, *v);
  } else if constexpr (IsMap<T>::value) {
    using Key = typename IsMap<T>::Key;
    using Mapped = typename IsMap<T>::Mapped;
    auto k = r.Peek();
    if (k == K::kNull) {
      r.ReadNull();
      v.clear();
      return;
    }
    if (k != K::kObject) return Mismatch<T>(r);
    r.EnterObject();
    std::string_view key;
    while (r.NextKey(key)) {
      // The key is still needed after the value has moved the reader on, so its view is copied
      // first.
      std::string ks(key);
      // Each value starts fresh, so a repeated key replaces the earlier value instead of merging
      // with it. Entries already in the map and absent from the document stay.
      Mapped elem{};
      Dec(r, elem);
      if (r.aborted()) return;
      Key kv{};
      // The key is parsed after its value has been consumed, so one bad key can be dropped and the
      // loop can go on.
      if (!ParseKey(r, ks, kv)) {
        if (r.aborted()) return;
        continue;
      }
      v.insert_or_assign(std::move(kv), std::move(elem));
    }
  } else if constexpr (dyn::Record<T>) {
    DecRecord(r, v);
  } else {
    static_assert(sizeof(T) == 0, "json: type cannot be decoded; give it fields(), UnmarshalJSON or a json::Codec");
  }
}

// The literal inside a ",string" value, stored into a scalar.
template <class T>
void StoreQuoted(Reader& r, const std::string& item, T& v) {
  if (item == "null") return;
  if constexpr (std::is_same_v<T, bool>) {
    if (item == "true" || item == "false")
      v = item[0] == 't';
    else
      r.SaveError(InvalidStringUse(item, GoName<T>()));
  } else if constexpr (Integer<T> || std::is_floating_point_v<T>) {
    // Only the first character is checked here. "x" aborts as a misuse of the option, while "1.5"
    // for an integer passes on to StoreNumber and becomes an ordinary type error.
    if (item.empty() || (item[0] != '-' && (item[0] < '0' || item[0] > '9')))
      return r.Abort(InvalidStringUse(item, GoName<T>()));
    StoreNumber(r, item, v);
  } else {
    // The inner text has to be a complete JSON string before a second Reader is put on it.
    if (item.empty() || item[0] != '"' || Scan(item, false, nullptr))
      return r.Abort(InvalidStringUse(item, GoName<T>()));
    Reader sub(item);
    sub.ReadString(v);
  }
}

template <class T>
constexpr bool kQuotable =
    std::is_same_v<T, bool> || Integer<T> || std::is_floating_point_v<T> || std::is_same_v<T, std::string>;

// A ",string" field: the JSON value is a string holding the literal.
template <class T>
void DecQuoted(Reader& r, T& v) {
  using K = Reader::Kind;
  // Elem is read from whichever trait conditional_t selects, because the other one has no such
  // member.
  if constexpr (IsOptional<T>::value || IsPtr<T>::value) {
    using E = typename std::conditional_t<IsOptional<T>::value, IsOptional<T>, IsPtr<T>>::Elem;
    if constexpr (!kQuotable<E>) {
      return Dec(r, v);
    } else {
      auto k = r.Peek();
      if (k == K::kEnd) return;
      if (k == K::kNull) {
        r.ReadNull();
        return v.reset();
      }
      if (k != K::kString) {
        r.SaveError(InvalidUnquotedUse(GoName<T>()));
        return r.SkipValue();
      }
      std::string item;
      r.ReadString(item);
      // The quoted word null empties the pointer just as a bare null does, and it is tested before
      // anything is allocated.
      if (item == "null") return v.reset();
      if (!v) {
        if constexpr (IsOptional<T>::value)
          v.emplace();
        else
          v = IsPtr<T>::Make();
      }
      StoreQuoted(r, item, *v);
    }
  } else if constexpr (!kQuotable<T>) {
    Dec(r, v);  // Go ignores ",string" on anything but scalars
  } else {
    auto k = r.Peek();
    if (k == K::kEnd) return;
    if (k == K::kNull) return r.ReadNull();
    if (k != K::kString) {
      r.SaveError(InvalidUnquotedUse(GoName<T>()));
      return r.SkipValue();
    }
    std::string item;
    r.ReadString(item);
    StoreQuoted(r, item, v);
  }
}

}  // namespace detail

template <class T>
void Writer::Write(const T& v) {
  detail::Enc(*this, v);
}

template <class T>
void Reader::TypeError(std::string_view what) {
  // Only the first error is kept, so the type name is not even built for later ones.
  if (saved_ || aborted_) return;
  TypeErrorNamed(what, GoName<T>());
}

template <class T>
std::string GoName() {
  using namespace detail;
  if constexpr (HasCodec<T> && requires { Codec<T>::GoName(); }) {
    return Codec<T>::GoName();
  } else if constexpr (requires { T::kGoName; }) {
    return std::string(T::kGoName);
  } else if constexpr (std::is_same_v<T, bool>) {
    // long long stands for Go's int. Where int64_t is long, as on 64-bit Linux, the two are
    // distinct types and int64_t is still reported as "int64".
    return "bool";
  } else if constexpr (std::is_same_v<T, long long>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned long long>) {
    return "uint";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (NilableList<T>) {
    return GoName<typename IsOptional<T>::Elem>();
  } else if constexpr (IsOptional<T>::value) {
    return "*" + GoName<typename IsOptional<T>::Elem>();
  } else if constexpr (IsPtr<T>::value) {
    return "*" + GoName<typename IsPtr<T>::Elem>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + GoName<typename IsVector<T>::Elem>();
  } else if constexpr (IsStdArray<T>::value) {
    return "[" + std::to_string(IsStdArray<T>::kN) + "]" + GoName<typename IsStdArray<T>::Elem>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + GoName<typename IsMap<T>::Key>() + "]" + GoName<typename IsMap<T>::Mapped>();
  } else {
    return GoNameFromTypeid(typeid(T));
  }
}

// ---- built-in codecs

template <>
struct Codec<Value> {
  static void Encode(Writer& w, const Value& v);
  static void Decode(Reader& r, Value& v);
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
  static std::string GoName() { return "interface {}"; }
};
template <>
struct Codec<RawMessage> {
  static void Encode(Writer& w, const RawMessage& v);
  static void Decode(Reader& r, RawMessage& v);
  static bool IsEmpty(const RawMessage& v) { return v.empty(); }
  static std::string GoName() { return "json.RawMessage"; }
};
template <>
struct Codec<Number> {
  static void Encode(Writer& w, const Number& v);
  static void Decode(Reader& r, Number& v);
  // An empty literal is omitted by kOmitEmpty; the text "0" is not.
  static bool IsEmpty(const Number& v) { return v.String().empty(); }
  static std::string GoName() { return "json.Number"; }
};
template <>
struct Codec<core::Time> {
  static void Encode(Writer& w, const core::Time& v) { w.Time(v); }
  static void Decode(Reader& r, core::Time& v);
  static std::string GoName() { return "time.Time"; }
};
template <>
struct Codec<core::Duration> {
  static void Encode(Writer& w, const core::Duration& v) { w.Int(v.Nanoseconds()); }
  static void Decode(Reader& r, core::Duration& v);
  static bool IsEmpty(const core::Duration& v) { return v.Nanoseconds() == 0; }
  static std::string GoName() { return "time.Duration"; }
};

// ---- entry points

namespace detail {
// A per-thread buffer that keeps its capacity, so a large document is not regrown on every
// call; a nested Marshal (from a MarshalJSON hook) gets a fresh one.
struct ScratchBuffer {
  std::string* buf;
  // True for a nested call, which then deletes its own string and leaves the flag to the outer
  // call.
  bool owned;
  ScratchBuffer() {
    constinit thread_local core::ThreadOwned<std::string> shared;
    thread_local bool busy = false;
    busy_ = &busy;
    if (!busy) {
      busy = true;
      buf = &shared.Get();
      buf->clear();
      owned = false;
    } else {
      buf = new std::string();
      owned = true;
    }
  }
  ~ScratchBuffer() {
    if (owned) {
      delete buf;
      return;
    }
    // Over 4 MiB of capacity is given back by swapping with an empty string, since clear() would
    // keep it. The flag is cleared only after the buffer is done with. A hook that throws still
    // gets here through unwinding.
    if (buf->capacity() > (size_t{4} << 20)) std::string().swap(*buf);  // keep no huge buffer around
    *busy_ = false;
  }
  // A copy would delete the string twice or free the shared buffer while it is in use.
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

 private:
  bool* busy_;
};
}  // namespace detail

template <class T>
core::Result<std::string> TryMarshal(const T& v) {
  // The result is copied out because the next call on this thread overwrites the scratch buffer.
  // Partial output is discarded on error.
  detail::ScratchBuffer scratch;
  Writer w(*scratch.buf, true);
  w.Write(v);
  if (w.error()) return w.error();
  return std::string(*scratch.buf);
}

// For values that are expected to encode; a failure such as NaN panics instead of being returned.
template <class T>
std::string Marshal(const T& v) {
  auto r = TryMarshal(v);
  if (!r.ok()) core::Panic(r.error().Message());
  return std::move(r).value();
}

template <class T>
core::Result<std::string> TryMarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  auto r = TryMarshal(v);
  if (!r.ok()) return r.error();
  return Indent(*r, prefix, indent);
}

template <class T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent) {
  auto r = TryMarshalIndent(v, prefix, indent);
  if (!r.ok()) core::Panic(r.error().Message());
  return std::move(r).value();
}

template <class T>
core::Result<std::string> Encode(const T& v, const EncodeOptions& opts) {
  std::string out;
  Writer w(out, opts.escape_html);
  w.Write(v);
  if (w.error()) return w.error();
  // The newline is added before indenting, and Indent keeps trailing space, so both forms end with
  // it.
  out += '\n';
  if (opts.prefix.empty() && opts.indent.empty()) return out;
  return Indent(out, opts.prefix, opts.indent);
}

template <class T>
core::Error Unmarshal(std::string_view data, T& v) {
  // The whole text is scanned before v is touched, so a syntax error changes nothing. A type error
  // found later still leaves v partly filled.
  if (auto e = Scan(data, false, nullptr)) return e;
  Reader r(data);
  detail::Dec(r, v);
  return r.error();
}

// Skips the scan and so takes one pass. The caller must pass text that has already been checked.
template <class T>
core::Error UnmarshalValid(std::string_view validated, T& v) {
  Reader r(validated);
  detail::Dec(r, v);
  return r.error();
}

template <class T>
core::Error Decoder::Decode(T& v) {
  // The value is cut out of the stream before it is decoded, so a type error inside it does not
  // move the point where the next call begins.
  auto raw = NextValue();
  if (!raw.ok()) return raw.error();
  Reader r(*raw);
  r.use_number = use_number_;
  r.disallow_unknown = disallow_unknown_;
  detail::Dec(r, v);
  return r.error();
}

}  // namespace json
