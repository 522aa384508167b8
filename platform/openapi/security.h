#pragma once
// Security schemes of generated APIs: API keys read from a header or the query, tried per
// operation in the order of its alternatives.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/openapi/errors.h"

namespace openapi {

// A security scheme as the description declares it ("apiKey", the parameter's name, "header"
// or "query").
struct SecurityScheme {
  std::string type, name, in;
};

// The parts of a request an authenticator reads.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual std::vector<std::string> Header(std::string_view name) const = 0;  // name without regard to case
  virtual std::vector<std::string> Query(std::string_view name) const = 0;
};

// One authenticator's answer: whether it applied, and then its principal or its failure.
template <class P>
struct AuthResult {
  bool applied = false;
  std::optional<P> principal;
  core::Error err;
};

template <class P>
using Authenticator = std::function<AuthResult<P>(const CredentialSource&)>;

// A token check: the principal for an accepted token, none (and maybe a failure) otherwise.
template <class P>
using TokenCheck = std::function<AuthResult<P>(std::string_view token)>;

// An API key in a header or query parameter; an absent or empty value does not apply. The
// check gets the whole value (a "Bearer " prefix included).
template <class P>
Authenticator<P> APIKeyAuthenticator(std::string name, std::string in, TokenCheck<P> check) {
  return [name = std::move(name), in = std::move(in), check = std::move(check)](const CredentialSource& src) {
    auto values = in == "query" ? src.Query(name) : src.Header(name);
    if (values.empty() || values.front().empty()) return AuthResult<P>{};
    AuthResult<P> r = check(values.front());
    r.applied = true;
    return r;
  };
}

// Tries the alternatives in order: the first principal wins; otherwise the last failure of an
// authenticator that applied, or 401 "unauthenticated for invalid credentials".
template <class P>
core::Result<P> Authenticate(const std::vector<Authenticator<P>>& alternatives, const CredentialSource& src) {
  core::Error kept;
  for (const auto& a : alternatives) {
    AuthResult<P> r = a(src);
    if (!r.applied) continue;
    if (r.err) {
      kept = r.err;
      continue;
    }
    if (r.principal) return std::move(*r.principal);
  }
  if (kept) return kept;
  return NewAPIError(401, "unauthenticated for invalid credentials");
}

}  // namespace openapi
