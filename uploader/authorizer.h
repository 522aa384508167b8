#pragma once
// Admission of requests: signatures made with the shared secret, else the configured kind.
#include <optional>
#include <string>

#include "platform/core/core.h"
#include "platform/http/request.h"
#include "uploader/internal/model/model.h"

namespace uploader {

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // An allowance, or none (admitted without a quota), or the refusal.
  virtual core::Result<std::optional<internal::model::Quota>> Authorize(const http::Request& r) = 0;
  virtual std::string CalculateSign(std::string_view text) const = 0;
  virtual bool ValidateSign(std::string_view sign, std::string_view text) const = 0;
};

}  // namespace uploader
