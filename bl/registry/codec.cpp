/*
 * Turns schema messages into wire bytes and back, creates them by type name, and renders them as
 * one line of text. Encode walks the message with BadString before it writes, so a bad string is
 * reported before out is touched, while Decode leaves that check to the protobuf parser. LogText
 * asks HoldsSecret about the message's type and goes on to TextForm when no secret-carrying field
 * name is found. The functions work through protobuf reflection and keep no state between calls.
 */
#include "bl/registry/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <set>

#include "bl/registry/registry.h"
#include "platform/core/strings.h"

namespace bl {

namespace pb = google::protobuf;

namespace {

// Decodes each character by hand: the lead byte gives n, the number of continuation bytes, and the
// payload bits gather in cp. For C3 A9, n is 1 and cp becomes (3 << 6) | 0x29 = 0xE9, which
// passes. For C0 AF, cp is only 0x2F, below 0x80, so the overlong form is refused. Empty input is
// valid.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned c = p[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      i++;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // The length test comes first, so a character cut off at the end, such as E2 82, is refused
      // without reading past s.
      if (i + k >= s.size() || (p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The dotted path of the first string field that is not UTF-8, or empty.
std::string BadString(const pb::Message& m) {
  // ListFields gives only the fields that are set; an unset string is empty and needs no check.
  // Map fields appear as repeated entry messages, so a bad key in a map field m is reported as
  // m.key.
  const auto* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  std::string scratch;
  for (const auto* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (!ValidUtf8(r->GetRepeatedStringReference(m, f, i, &scratch))) return f->name();
        }
      } else if (!ValidUtf8(r->GetStringReference(m, f, &scratch))) {
        return f->name();
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          auto bad = BadString(r->GetRepeatedMessage(m, f, i));
          if (!bad.empty()) return f->name() + "." + bad;
        }
      } else {
        auto bad = BadString(r->GetMessage(m, f));
        if (!bad.empty()) return f->name() + "." + bad;
      }
    }
  }
  return {};
}

// Field names (lower case) that carry credentials. Paging tokens and policy
// settings about passwords are not secrets.
bool SecretName(const std::string& name) {
  auto ends = [&](std::string_view tail) { return core::strings::HasSuffix(name, tail); };
  // Must come before the suffix list: next_page_token also ends in _token and would otherwise
  // count as a secret.
  if (ends("page_token")) return false;
  return name == "token" || ends("_token") || ends("password") || ends("token_value") || ends("secret") ||
         ends("secret_key") || ends("verification_code");
}

bool HoldsSecret(const pb::Descriptor* d, std::set<const pb::Descriptor*>& seen) {
  // A type seen before was either scanned without a find or is still being scanned further up, so
  // false is right for it, and types that contain themselves do not recurse forever.
  if (!seen.insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (SecretName(core::strings::ToLower(f->name()))) return true;
    if (f->message_type() != nullptr && HoldsSecret(f->message_type(), seen)) return true;
  }
  return false;
}

void AppendValue(const pb::Message& m, const pb::FieldDescriptor* f, int index, std::string& out);

// One-line text of a message: set fields in declaration order, map entries by
// ascending key, unknown fields last.
void AppendText(const pb::Message& m, std::string& out) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  // Looks at the last character of the shared buffer: nothing goes before the very first field or
  // right after an opening bracket, and one space goes everywhere else.
  auto sep = [&out] {
    if (!out.empty() && out.back() != '<') out += ' ';
  };
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      std::vector<int> order(static_cast<size_t>(n));
      for (int k = 0; k < n; ++k) order[static_cast<size_t>(k)] = k;
      if (f->is_map()) {
        const auto* key = f->message_type()->map_key();
        auto key_text = [&](int k) {
          std::string t;
          pb::TextFormat::PrintFieldValueToString(r->GetRepeatedMessage(m, f, k), key, -1, &t);
          return t;
        };
        // Keys are compared by value, not as text, so 2 sorts before 10.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
          const auto& ma = r->GetRepeatedMessage(m, f, a);
          const auto& mb = r->GetRepeatedMessage(m, f, b);
          const auto* ra = ma.GetReflection();
          switch (key->cpp_type()) {
            case pb::FieldDescriptor::CPPTYPE_STRING:
              return ra->GetString(ma, key) < ra->GetString(mb, key);
            case pb::FieldDescriptor::CPPTYPE_INT32:
              return ra->GetInt32(ma, key) < ra->GetInt32(mb, key);
            case pb::FieldDescriptor::CPPTYPE_INT64:
              return ra->GetInt64(ma, key) < ra->GetInt64(mb, key);
            case pb::FieldDescriptor::CPPTYPE_UINT32:
              return ra->GetUInt32(ma, key) < ra->GetUInt32(mb, key);
            case pb::FieldDescriptor::CPPTYPE_UINT64:
              return ra->GetUInt64(ma, key) < ra->GetUInt64(mb, key);
            case pb::FieldDescriptor::CPPTYPE_BOOL:
              return ra->GetBool(ma, key) < ra->GetBool(mb, key);
            default:
              return key_text(a) < key_text(b);
          }
        });
      }
      for (int k : order) {
        sep();
        out += f->name() + ": ";
        AppendValue(m, f, k, out);
      }
    } else if (r->HasField(m, f)) {
      // HasField is false for a proto3 scalar without presence that holds its default, so zeros
      // and empty strings are left out unless the field tracks presence, as a oneof member does.
      sep();
      out += f->name() + ": ";
      AppendValue(m, f, -1, out);
    }
  }
  const auto& unknown = r->GetUnknownFields(m);
  if (unknown.field_count() > 0) {
    pb::TextFormat::Printer p;
    p.SetSingleLineMode(true);
    std::string t;
    p.PrintUnknownFieldsToString(unknown, &t);
    // Single-line printing leaves a space after the last field, which would end up before a
    // closing bracket.
    t = core::strings::TrimRight(std::move(t), " ");
    sep();
    out += t;
  }
}

// index is -1 for a singular field, as PrintFieldValueToString expects, and the element's position
// for a repeated one. Messages go back through AppendText, which is why this function is declared
// ahead of it.
void AppendValue(const pb::Message& m, const pb::FieldDescriptor* f, int index, std::string& out) {
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    const auto* r = m.GetReflection();
    const auto& sub = index < 0 ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, index);
    out += '<';
    AppendText(sub, out);
    out += '>';
    return;
  }
  std::string t;
  pb::TextFormat::PrintFieldValueToString(m, f, index, &t);
  out += t;
}

}  // namespace

std::string TextForm(const pb::Message& m) {
  std::string out;
  AppendText(m, out);
  return out;
}

std::unique_ptr<pb::Message> NewMessage(const Registry& reg, std::string_view full_name) {
  // The generated pool also knows map entries and types outside the registered packages, so the
  // registry decides first.
  if (!reg.HasMessageType(full_name)) return nullptr;
  const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return nullptr;
  const auto* proto = pb::MessageFactory::generated_factory()->GetPrototype(d);
  return proto == nullptr ? nullptr : std::unique_ptr<pb::Message>(proto->New());
}

core::Error Encode(const pb::Message& m, std::string& out, bool deterministic) {
  auto bad = BadString(m);
  if (!bad.empty()) {
    return core::errors::New("encode " + m.GetDescriptor()->full_name() + ": string field " + bad +
                             " is not valid UTF-8");
  }
  // The stream appends to out, so a write that fails midway may leave bytes behind; out is then
  // cut back to this length.
  const size_t before = out.size();
  {
    pb::io::StringOutputStream raw(&out);
    pb::io::CodedOutputStream coded(&raw);
    coded.SetSerializationDeterministic(deterministic);
    const bool ok = m.SerializePartialToCodedStream(&coded);
    // Flushes what is buffered and gives unused reserved space back to out, so that the error
    // check below covers the last bytes too.
    coded.Trim();
    if (!ok || coded.HadError()) {
      out.resize(before);
      return core::errors::New("encode " + m.GetDescriptor()->full_name() + ": write failed");
    }
  }
  return nullptr;
}

core::Error Decode(std::string_view bytes, pb::Message& m) {
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  // Merging can stop at a stray end-group tag and still report success; ConsumedEntireMessage
  // catches that. After a failure m may already hold some of the fields.
  if (!m.MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return core::errors::New("decode " + m.GetDescriptor()->full_name() + ": invalid encoding");
  }
  return nullptr;
}

bool HoldsSecret(const pb::Descriptor* d) {
  std::set<const pb::Descriptor*> seen;
  return HoldsSecret(d, seen);
}

std::string LogText(const pb::Message& m) {
  // The type decides, not the contents: a request whose password is empty is redacted as well.
  if (HoldsSecret(m.GetDescriptor())) return "<" + m.GetDescriptor()->full_name() + " redacted>";
  return TextForm(m);
}

}  // namespace bl
