#pragma once
// The error values the parameter and e-mail readers answer with. They carry what the
// reply writers need: the message key, a description and the HTTP status.
#include <string>

#include "platform/core/core.h"

namespace local_tarvocloud::util {

class ReaderError : public core::ErrorBase {
 public:
  ReaderError(std::string key, std::string description, int status, core::Error inner = nullptr)
      : ErrorStr(std::move(key)), Description(std::move(description)), HTTPStatus(status), Inner(std::move(inner)) {}
  std::string Message() const override { return ErrorStr; }
  core::Error Unwrap() const override { return Inner; }

  std::string ErrorStr;
  std::string Description;
  int HTTPStatus;
  core::Error Inner;
};

// A message key made of the name, a point and the text ("count.Post param not found").
core::Error NewReaderError(std::string_view name, std::string_view text, std::string description, int status);
// The key is the name, a point and the cause's text; status 400.
core::Error NewReaderValidationError(std::string_view name, std::string description, const core::Error& cause);

}  // namespace local_tarvocloud::util
