/*
 * Answers loopback HTTP requests from a table of replies keyed by path, and checks one token
 * signature with the openssl tool. The handler passed to http_ in the constructor runs for each
 * request, while tests change the table and the key through Script and SetApplePublicKey, so mu_
 * guards both. The signature check rewrites the token's raw signature as DER, hands openssl three
 * temporary files and reads back its verdict line.
 */
#include "testing/fakeidp/fakeidp.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/url/url.h"
#include "testing/subprocess/subprocess.h"

namespace tctest::fakeidp {
namespace {

// Six bits per character gather in acc and a byte leaves once eight are there: "QUI" is 16, 20, 8
// and gives "AB", the two spare bits dropped. Decoding stops at the first character outside the
// alphabet, padding included, and keeps what it has.
std::string Base64URLDecode(std::string_view in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char ch : in) {
    size_t v = kAlphabet.find(ch);
    if (v == std::string::npos) break;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// One DER INTEGER of a big-endian unsigned number.
std::string DERInteger(std::string_view n) {
  size_t i = 0;
  while (i + 1 < n.size() && n[i] == 0) i++;
  std::string v(n.substr(i));
  // DER integers are signed, so a leading byte of 0x80 or more needs a zero before it or the
  // number would read as negative.
  if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(v.begin(), '\0');
  return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
}

// The pid and a counter keep names apart between processes and between calls; the caller removes
// the file.
std::string Write(const std::string& name, const std::string& data) {
  static std::atomic<int> n{0};
  std::string path = "/tmp/fakeidp_" + std::to_string(getpid()) + "_" + std::to_string(++n) + "_" + name;
  std::ofstream(path, std::ios::binary) << data;
  return path;
}

}  // namespace

std::string VerifyES256WithOpenSSL(const std::string& token, const std::string& public_pem) {
  size_t last = token.rfind('.');
  if (last == std::string::npos) return "not a token";
  std::string raw = Base64URLDecode(token.substr(last + 1));
  if (raw.size() != 64) return "signature of " + std::to_string(raw.size()) + " bytes";
  // The token holds two 32-byte numbers side by side, while openssl expects a DER sequence of two
  // integers. Each takes at most 2 + 33 bytes, so body is at most 70 and its length fits the
  // single-byte form.
  std::string body = DERInteger(std::string_view(raw).substr(0, 32)) + DERInteger(std::string_view(raw).substr(32));
  std::string der = std::string("\x30", 1) + static_cast<char>(body.size()) + body;
  std::string pub = Write("pub.pem", public_pem), sig = Write("sig.der", der),
              data = Write("data", token.substr(0, last));
  auto child = tctest::subprocess::Child::Start(
      {"/usr/bin/openssl", "dgst", "-sha256", "-verify", pub, "-signature", sig, data});
  std::string out = "openssl did not start";
  if (child.ok()) {
    (*child)->CloseStdin();
    auto line = (*child)->ReadLine(30 * core::Second);
    (*child)->Wait(30 * core::Second);
    out = line ? *line : "no output: " + (*child)->Stderr();
  }
  for (const auto& p : {pub, sig, data}) unlink(p.c_str());
  return out;
}

std::string FormValue(const std::string& encoded, const std::string& key) {
  return url::ParseQuery(encoded).first.Get(key);
}

Server::Server() {
  http_.AnswerWith([this](const fakehttp::Seen& s) { return Answer(s); });
}

void Server::Script(const std::string& path, fakehttp::Reply r) {
  core::MutexLock l(mu_);
  replies_[path] = std::move(r);
}

void Server::SetApplePublicKey(std::string pem) {
  core::MutexLock l(mu_);
  apple_public_key_ = std::move(pem);
}

std::vector<fakehttp::Seen> Server::RequestsTo(const std::string& path) const {
  std::vector<fakehttp::Seen> out;
  for (auto& s : http_.Requests())
    if (s.path == path) out.push_back(s);
  return out;
}

fakehttp::Reply Server::Answer(const fakehttp::Seen& s) {
  std::string key;
  fakehttp::Reply r{404, "text/plain", "no reply scripted for " + s.path};
  {
    core::MutexLock l(mu_);
    key = apple_public_key_;
    auto it = replies_.find(s.path);
    if (it != replies_.end()) r = it->second;
  }
  // Runs outside the lock because openssl may take many seconds. A bad signature overrides the
  // scripted reply; a good one lets it through, or the 404 if none is scripted.
  if (s.path == "/auth/token" && !key.empty()) {
    std::string verdict = VerifyES256WithOpenSSL(FormValue(s.body, "client_secret"), key);
    if (verdict != "Verified OK") return {400, "application/json", R"({"error":"invalid_client"})"};
  }
  return r;
}

}  // namespace tctest::fakeidp
