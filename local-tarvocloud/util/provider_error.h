#pragma once
// A call to an outside identity provider that did not come back with a verdict: no answer,
// a refused status, a reply that could not be read. Its text says where and why, which is
// for the log only; a sign-in reply and its audit record say no more than PublicText.
// A provider's verdict ("email.not.provided", "error.access.token.invalid", ...) is a plain
// error and reaches the client as its key.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace local_tarvocloud::util {

class ProviderCallError : public core::ErrorBase {
 public:
  // The cause's text with every one of secrets (the configured client secrets and tokens)
  // replaced by "***", should a provider's reply or an address have echoed one.
  ProviderCallError(const core::Error& cause, const std::vector<std::string_view>& secrets)
      : text_(cause ? cause.Message() : std::string()) {
    for (std::string_view s : secrets) {
      if (s.empty()) continue;
      for (size_t at = text_.find(s); at != std::string::npos; at = text_.find(s, at + 3))
        text_.replace(at, s.size(), "***");
    }
  }
  std::string Message() const override { return text_; }

  // What replies and audit records carry instead of the cause.
  static constexpr std::string_view PublicText = "internal.server.error";

 private:
  std::string text_;
};

// The error a reply or an audit record may carry: a provider call's failure becomes its
// public text, a verdict stays as it is.
inline core::Error PublicProviderError(const core::Error& err) {
  if (core::errors::As<ProviderCallError>(err)) return core::errors::New(std::string(ProviderCallError::PublicText));
  return err;
}

}  // namespace local_tarvocloud::util
