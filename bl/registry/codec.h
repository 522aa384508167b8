#pragma once
// Encoding, decoding and printing of schema messages with the rules the schema
// keeps: decoding merges into the target, a string field must hold UTF-8 both
// ways, and a message that holds a password, token or secret prints redacted.

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace google::protobuf {
class Message;
class Descriptor;
}  // namespace google::protobuf

namespace bl {

// An empty message of a registered message type, or null for a name that was
// not registered (map entries included: they are map types, not message types).
class Registry;
std::unique_ptr<google::protobuf::Message> NewMessage(const Registry& reg, std::string_view full_name);

// Appends the encoding of m to out. Fails, leaving out as it was, when a
// string field (at any depth, map keys and values included) is not UTF-8.
core::Error Encode(const google::protobuf::Message& m, std::string& out, bool deterministic = false);

// Merges the encoded bytes into m: repeated fields append, message fields
// merge, a map entry replaces the one with the same key.
core::Error Decode(std::string_view bytes, google::protobuf::Message& m);

// Whether a message of this type holds a password, token or secret, itself or
// in a message it contains.
bool HoldsSecret(const google::protobuf::Descriptor* d);

// The one-line text form: set fields in declaration order as "name: value",
// messages in angle brackets, map entries by ascending key, enum numbers
// without a name as digits, unknown fields last as "number: value".
std::string TextForm(const google::protobuf::Message& m);

// The one-line text form, or "<TYPE redacted>" for a message that holds secrets:
// the only form in which a schema message may reach a log line.
std::string LogText(const google::protobuf::Message& m);

}  // namespace bl
