#pragma once
// Small operations the services and handlers share: random texts and ids, text
// clean-up, snake case, templates, sorting without duplicates, e-mail and plate checks,
// the client address.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"
#include "platform/http/engine.h"
#include "platform/net/ip.h"
#include "platform/openapi/document.h"

namespace local_tarvocloud::util {

// n letters a-z, A-Z.
std::string RandString(int n);
// n characters of letters and digits (tokens, nonces, salts, file keys).
std::string randString(int n);
// n decimal digits, or the random source's failure.
core::Result<std::string> RandomNumbers(int n);
// A new 20-character id (12 bytes: seconds, machine, process, counter) in base 32
// with 0-9 a-v, so ids sort by the second they were made in.
std::string RandomID();
// The same into out, in the room it has.
void RandomID(std::string& out);

struct NullString {
  std::string String;
  bool Valid = false;
};
// Absent or white space only: invalid; otherwise the text as given.
NullString NullStringPtr(const std::string* s);

// Drops bytes that do not begin a valid UTF-8 character.
std::string CleanUTF8(std::string_view s);
// "UserID" -> "user_id", "HTTPServer" -> "http_server".
std::string Underscore(std::string_view name);
// Runs a {{.name}} template named "strTemplate" over the map.
core::Result<std::string> ExecuteTemplate(std::string_view text, const std::map<std::string, std::string>& data);

std::vector<int64_t> SortAndDelDuplicateInt64(std::vector<int64_t> v);
std::vector<std::string> SortAndDelDuplicateString(std::vector<std::string> v);

// Nil for an acceptable address, else a 400 error keyed "email.must.not.be.empty" or
// "email.invalid.email".
core::Error ValidateEmail(std::string_view email);
// An address in the form accounts are kept and looked up in: blanks trimmed, letters in lower
// case. Whatever is keyed by an address (limiters too) keys this form.
std::string NormalEmail(std::string_view email);
// Folds Cyrillic look-alikes of Latin letters in a plate number; refuses the others.
core::Result<std::string> ReplaceCyrillicLetters(std::string_view plate);
// The client's address (http::ClientAddress): the front proxy's report when the peer is in
// the trusted networks, else the peer's host.
std::string GetClientIP(http::Context& c);
// The networks of the proxies in front ("TARVOCLOUD_INTERNAL_NETWORKS"), set once at start
// before any server serves; loopback until then.
void SetTrustedProxies(std::vector<net::IPNet> nets);
std::vector<net::IPNet> TrustedProxies();

// Loads an embedded API description and its flattened form at start, only to stop a broken
// build early: a description that cannot be loaded is logged at fatal level and ends the
// process with status 1.
void ValidateSpec(std::string_view full, std::string_view flattened);

}  // namespace local_tarvocloud::util
