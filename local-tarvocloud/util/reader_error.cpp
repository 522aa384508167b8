/*
 * Builds the package's own error objects and hands them out through AsError as plain core::Error
 * values, joining name and text with a point to form the key.
 */
#include "local-tarvocloud/util/reader_error.h"

namespace local_tarvocloud::util {

core::Error NewReaderError(std::string_view name, std::string_view text, std::string description, int status) {
  return AsError(std::make_shared<Error>(core::Sprintf("%s.%s", name, text), std::move(description), status));
}

core::Error NewReaderValidationError(std::string_view name, std::string description, const core::Error& cause) {
  return AsError(NewValidationError(name, std::move(description), cause));
}

}  // namespace local_tarvocloud::util
