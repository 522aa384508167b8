#pragma once
// How the parameter and e-mail readers build their errors.
#include <string>

#include "local-tarvocloud/util/errors.h"

namespace local_tarvocloud::util {

// An Error keyed by the name, a point and the text ("count.Post param not found").
core::Error NewReaderError(std::string_view name, std::string_view text, std::string description, int status);
// NewValidationError as a core::Error.
core::Error NewReaderValidationError(std::string_view name, std::string description, const core::Error& cause);

}  // namespace local_tarvocloud::util
