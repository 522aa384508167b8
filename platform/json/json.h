#pragma once
// JSON with Go's encoding/json rules, so our replies and stored documents are byte-for-byte
// what the rest of the fleet writes and reads.
//
// Encoding: record fields in declaration order (dyn fields()), map keys sorted by their
// text, omitempty that never omits records or times, `<` `>` `&` U+2028 U+2029 escaped,
// invalid UTF-8 as \ufffd, Go's float text, RFC 3339 times with trailing zeros trimmed.
// Decoding: the input is validated first (a syntax error leaves the target untouched),
// keys match exactly first and then without regard to case, unknown keys are ignored, the
// last duplicate wins, and a type mismatch is remembered (first one wins) while the rest of
// the document is still decoded. As in Go, decoding into a record sets only the keys
// present, into a vector reuses the elements it already has, into a map keeps other entries.
//
// C++ types and what Go type they stand for:
//   bool, int8_t..int64_t, uint8_t..uint64_t   bool, int8..int64, uint8..uint64
//   long long / unsigned long long             Go's int / uint (64-bit, named "int"/"uint" in messages)
//   float, double                              float32, float64
//   std::string                                string
//   std::vector<T>                             a non-nil []T: always an array, [] when empty
//   std::optional<std::vector<T>>              a nil-able []T: null when nullopt (omitempty omits
//                                              nullopt and empty alike, as Go does for slices)
//   std::vector<uint8_t>                       []byte: a base64 string
//   std::array<T, N>                           [N]T
//   std::map / std::unordered_map<K, V>        a non-nil map (K: string, integer or text marshaler)
//   std::optional<std::map<K, V>>              a nil-able map: null when nullopt
//   std::optional<T>, std::unique_ptr<T>,
//   std::shared_ptr<T>                         *T: null when empty, omitempty omits only empty
//   core::Time, core::Duration                 time.Time (RFC 3339 string), time.Duration (int64 ns)
//   json::Value                                interface{}
//   json::RawMessage, json::Number             json.RawMessage, json.Number
//   a record with fields()                     a struct
//   an enum                                    a named integer type
//
// Custom types take part in one of three ways (checked in this order):
//   1. a specialization of json::Codec<T> with
//        static void Encode(json::Writer&, const T&);
//        static void Decode(json::Reader&, T&);
//        static bool IsEmpty(const T&);        // optional, for omitempty
//        static std::string GoName();          // optional, for error texts
//   2. members  R MarshalJSON() const  (R: std::string or core::Result<std::string>) and
//      core::Error UnmarshalJSON(std::string_view)  (Go's Marshaler / Unmarshaler)
//   3. members  R MarshalText() const  and  core::Error UnmarshalText(std::string_view)
//      (Go's TextMarshaler: a JSON string, also usable as a map key)
// A record may name itself for error texts with  static constexpr std::string_view kGoName =
// "models.User";  otherwise its last namespace and name are used ("models::User" -> "models.User").
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/dyn/fields.h"
#include "platform/io/io.h"

namespace json {

// ---------------------------------------------------------------------------------------------
// Errors (texts as Go's encoding/json writes them).

// "invalid character 'x' looking for beginning of value", "unexpected end of JSON input", ...
class SyntaxError : public core::ErrorBase {
 public:
  SyntaxError(std::string msg, int64_t offset) : msg(std::move(msg)), offset(offset) {}
  std::string Message() const override { return msg; }
  std::string msg;
  int64_t offset;  // bytes read before the error
};

// "json: cannot unmarshal string into Go struct field User.age of type int"
class UnmarshalTypeError : public core::ErrorBase {
 public:
  std::string Message() const override;
  std::string value;  // "string", "number", "number 1.5", "bool", "array", "object"
  std::string type;   // Go name of the target type
  int64_t offset = 0;
  std::string struct_name;  // innermost record being decoded, empty at top level
  std::string field;        // dotted JSON keys from the top
};

// "json: unsupported value: NaN"
class UnsupportedValueError : public core::ErrorBase {
 public:
  explicit UnsupportedValueError(std::string str) : str(std::move(str)) {}
  std::string Message() const override { return "json: unsupported value: " + str; }
  std::string str;
};

// "json: error calling MarshalJSON for type time.Time: ..."
class MarshalerError : public core::ErrorBase {
 public:
  MarshalerError(std::string type, core::Error err, std::string source)
      : type(std::move(type)), err(std::move(err)), source(std::move(source)) {}
  std::string Message() const override;
  core::Error Unwrap() const override { return err; }
  std::string type;
  core::Error err;
  std::string source;  // "MarshalJSON" or "MarshalText"
};

// Typed decoding refuses a document nested deeper than Reader::kMaxDepth objects and arrays
// before it recurses into the next level: "json: value nested deeper than 64 levels".
extern const core::Error ErrTooDeep;

// What a stream Decoder answers at the end of its input (Go's io.EOF / io.ErrUnexpectedEOF).
extern const core::Error ErrEOF;  // "EOF"
// "unexpected EOF": the very value of io::ErrUnexpectedEOF.
inline const core::Error& ErrUnexpectedEOF = io::ErrUnexpectedEOF;

// ---------------------------------------------------------------------------------------------
// Value types.

// A raw encoded JSON value (Go's json.RawMessage). Empty stands for nil and encodes as null.
// Decoding stores the value's bytes as they were (a null too).
class RawMessage {
 public:
  RawMessage() = default;
  explicit RawMessage(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const RawMessage&) const = default;

 private:
  std::string bytes_;
};

// A number kept as its text (Go's json.Number). Empty encodes as 0.
class Number {
 public:
  Number() = default;
  explicit Number(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  core::Result<double> Float64() const;
  core::Result<int64_t> Int64() const;
  bool operator==(const Number&) const = default;

 private:
  std::string text_;
};

// Go's interface{} as encoding/json fills and reads it: nil, bool, float64 (or json.Number
// with Decoder::UseNumber), string, []interface{}, map[string]interface{}. Built by code it
// may also hold integers and pre-encoded JSON (kRaw), as Go code puts ints or records into
// a map[string]interface{}.
class Value {
 public:
  enum class Kind { kNull, kBool, kFloat, kInt, kUint, kNumber, kString, kArray, kObject, kRaw };
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double f) : v_(f) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) Value(I i)
      : v_(static_cast<int64_t>(i)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>) Value(I u)
      : v_(static_cast<uint64_t>(u)) {}
  Value(json::Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(RawMessage r) : v_(std::move(r)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  // Any number: float64, an integer or json.Number.
  bool IsNumber() const;
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Accessors answer the zero value (false, 0, "", empty) for another kind.
  bool AsBool() const;
  double AsFloat() const;
  int64_t AsInt() const;
  uint64_t AsUint() const;
  const std::string& AsString() const;
  const Array& AsArray() const;
  const Object& AsObject() const;
  const json::Number* AsNumber() const { return std::get_if<json::Number>(&v_); }
  const RawMessage* AsRaw() const { return std::get_if<RawMessage>(&v_); }
  // Mutable access; turns the value into an empty array or object when it is another kind.
  Array& MutableArray();
  Object& MutableObject();

  // The member under key, or nullptr when this is no object or has no such key.
  const Value* Find(std::string_view key) const;
  // Object member, inserting null (and turning this value into an object) as needed.
  Value& operator[](std::string_view key);
  // Array element; i must be in range.
  const Value& operator[](size_t i) const { return AsArray()[i]; }
  // Elements of an array or members of an object, else 0.
  size_t size() const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, double, int64_t, uint64_t, json::Number, std::string, Array, Object, RawMessage>
      v_;
};

// ---------------------------------------------------------------------------------------------
// Streaming writer. Commas are placed automatically; a Key is followed by exactly one value.

class Writer {
 public:
  explicit Writer(std::string& out, bool escape_html = true) : out_(out), html_(escape_html) {}

  void BeginObject() {
    Sep();
    out_ += '{';
    first_ = true;
  }
  void EndObject() {
    out_ += '}';
    first_ = false;
  }
  void BeginArray() {
    Sep();
    out_ += '[';
    first_ = true;
  }
  void EndArray() {
    out_ += ']';
    first_ = false;
  }
  void Key(std::string_view key);
  // A key already encoded as "\"name\":".
  void RawKey(std::string_view encoded) {
    Sep();
    out_ += encoded;
    first_ = true;
  }
  void Null() {
    Sep();
    out_ += "null";
  }
  void Bool(bool b) {
    Sep();
    out_ += b ? "true" : "false";
  }
  void Int(int64_t i);
  void Uint(uint64_t u);
  // Go's float text; NaN and infinities fail with "json: unsupported value: NaN".
  void Float64(double f);
  void Float32(float f);
  void String(std::string_view s);
  void Time(const core::Time& t);
  // Already encoded, compact JSON, pasted as it is.
  void Raw(std::string_view json) {
    Sep();
    out_ += json;
  }
  // Any supported value (see the table at the top).
  template <class T>
  void Write(const T& v);

  // Keeps the first failure; Marshal reports it.
  void Fail(core::Error err) {
    if (!err_) err_ = std::move(err);
  }
  const core::Error& error() const { return err_; }
  bool escape_html() const { return html_; }
  std::string& buffer() { return out_; }
  // Writes the comma before a value or key when one is due.
  void Sep() {
    if (!first_) out_ += ',';
    first_ = false;
  }

 private:
  std::string& out_;
  bool first_ = true;
  bool html_;
  core::Error err_;
};

// ---------------------------------------------------------------------------------------------
// Reader over input that has been validated (Unmarshal and Decoder validate first; Open does
// for other callers). It is what Codec<T>::Decode sees.

class Reader {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject, kEnd };

  // Validates text as one JSON value; the syntax error of Go's scanner otherwise.
  static core::Result<Reader> Open(std::string_view text);
  // text must be valid JSON (as Valid() says).
  explicit Reader(std::string_view validated) : p_(validated.data()), end_(validated.data() + validated.size()) {}

  // Kind of the next value (kEnd when nothing is left or decoding was aborted).
  Kind Peek();
  void SkipValue();
  // The bytes of the next value, which is skipped.
  std::string_view RawValue();
  void ReadNull() { SkipValue(); }
  bool ReadBool();
  // The literal text of a number.
  std::string_view ReadNumber();
  // The unescaped text of a string; invalid UTF-8 and lone surrogates become U+FFFD.
  void ReadString(std::string& out);
  // Same, pointing into the input when no unescaping was needed, else into scratch.
  std::string_view ReadStringView(std::string& scratch);

  // Objects: EnterObject() consumes '{'; NextKey() gives each key (valid until the next
  // call) and returns false after the closing '}'.
  void EnterObject();
  bool NextKey(std::string_view& key);
  // Arrays: EnterArray() consumes '['; NextElement() returns false after the closing ']'.
  void EnterArray();
  bool NextElement();

  // A mismatch of JSON kind and target type: the first one is reported, decoding goes on.
  // what: "string", "number 300", "bool", "array", "object".
  template <class T>
  void TypeError(std::string_view what);
  void TypeErrorNamed(std::string_view what, std::string go_type);
  // Go's saveError: keeps the first error, decoding goes on.
  void SaveError(core::Error err) {
    if (!saved_) saved_ = std::move(err);
  }
  // Stops decoding with this error (a failed UnmarshalJSON hook does this).
  void Abort(core::Error err);
  bool aborted() const { return static_cast<bool>(aborted_); }
  // The error to report: the aborting one, else the first saved one.
  core::Error error() const { return aborted_ ? aborted_ : saved_; }

  // Where a type error happened, for its text.
  struct Context {
    std::string (*struct_name)() = nullptr;
    size_t depth = 0;
  };
  Context PushField(std::string (*struct_name)(), std::string_view field) {
    Context saved{ctx_struct_, fields_.size()};
    ctx_struct_ = struct_name;
    fields_.push_back(field);
    return saved;
  }
  void PopField(const Context& saved) {
    ctx_struct_ = saved.struct_name;
    fields_.resize(saved.depth);
  }

  bool use_number = false;        // interface{} numbers as json::Number
  bool disallow_unknown = false;  // unknown keys are an error
  // Objects and arrays entered and not yet left, at most max_depth of them (ErrTooDeep past
  // it): decoders recurse once per level, and a small document can nest thousands deep.
  // Decoders that keep their own stack (interface{}) lift it while they run.
  static constexpr size_t kMaxDepth = 64;
  size_t max_depth = kMaxDepth;
  size_t offset(std::string_view whole) const { return static_cast<size_t>(p_ - whole.data()); }
  const char* pos() const { return p_; }

 private:
  void SkipWS() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  const char* p_;
  const char* end_;
  size_t depth_ = 0;
  std::string key_scratch_;
  core::Error saved_, aborted_;
  std::string (*ctx_struct_)() = nullptr;
  std::vector<std::string_view> fields_;
};

// ---------------------------------------------------------------------------------------------
// Customization point; see the top of this file.
template <class T, class Enable = void>
struct Codec;

// Go's name of T in error texts ("int", "[]string", "map[string]int", "models.User").
template <class T>
std::string GoName();

// ---------------------------------------------------------------------------------------------
// Entry points.

struct EncodeOptions {
  bool escape_html = true;
  std::string_view prefix;
  std::string_view indent;
};

// json.Marshal. A value Go refuses (NaN, an infinity, a failing MarshalJSON) is a broken
// invariant here: Marshal panics, TryMarshal returns the error.
template <class T>
std::string Marshal(const T& v);
template <class T>
core::Result<std::string> TryMarshal(const T& v);
template <class T>
std::string MarshalIndent(const T& v, std::string_view prefix, std::string_view indent);
template <class T>
core::Result<std::string> TryMarshalIndent(const T& v, std::string_view prefix, std::string_view indent);
// What Go's json.Encoder (with SetEscapeHTML / SetIndent) writes for one Encode(v): the value and "\n".
template <class T>
core::Result<std::string> Encode(const T& v, const EncodeOptions& opts = {});

// json.Unmarshal: one JSON value and nothing but whitespace after it.
template <class T>
core::Error Unmarshal(std::string_view data, T& v);
// Unmarshal of text already known to be one valid JSON value (a json or jsonb column the
// database has checked): one decoding pass, without the syntax scan. Undefined on other text.
template <class T>
core::Error UnmarshalValid(std::string_view validated, T& v);

// json.Decoder over a buffer holding a stream of values.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}
  void UseNumber() { use_number_ = true; }
  void DisallowUnknownFields() { disallow_unknown_ = true; }
  // The next value: ErrEOF when only whitespace is left, ErrUnexpectedEOF when it is cut short.
  template <class T>
  core::Error Decode(T& v);
  // Whether another element or value follows (Go's More).
  bool More() const;
  size_t InputOffset() const { return pos_; }

 private:
  core::Result<std::string_view> NextValue();
  std::string_view data_;
  size_t pos_ = 0;
  bool use_number_ = false, disallow_unknown_ = false;
  core::Error err_;
};

// json.Valid, json.Compact, json.Indent, json.HTMLEscape.
bool Valid(std::string_view data);
core::Result<std::string> Compact(std::string_view data);
core::Result<std::string> Indent(std::string_view data, std::string_view prefix, std::string_view indent);
std::string HTMLEscape(std::string_view data);

// ---------------------------------------------------------------------------------------------
// Building blocks, public for Codec writers.

// Go's strconv float text as encoding/json uses it (no NaN or infinity).
void AppendFloat(std::string& out, double f, int bits);
// strconv.AppendFloat(out, f, fmt, -1, bits) for fmt 'f' or 'e': the shortest digits that read
// back as f (finite f only).
void AppendFloatFormat(std::string& out, double f, int bits, char fmt);
// A quoted JSON string.
void AppendString(std::string& out, std::string_view s, bool escape_html);
// Validated, compacted MarshalJSON output appended to out (HTML-escaped when asked).
core::Error AppendCompact(std::string& out, std::string_view src, bool escape_html);
// Go's syntax check; end receives where the first value ends (stream mode) when not null.
core::Error Scan(std::string_view data, bool stream, size_t* end);

}  // namespace json

#include "platform/json/json_impl.h"
