#include "local-tarvocloud/model/signin.h"

#include "platform/core/core.h"

namespace local_tarvocloud::model {

core::Error VkMobileLoginParams::BodyT::ValidateBinding() const {
  // Characters, not bytes: an address of three non-ASCII letters is long enough.
  size_t chars = 0;
  for (unsigned char c : Email)
    if ((c & 0xC0) != 0x80) chars++;
  if (chars < 3)
    return core::Errorf("Key: '%s' Error:Field validation for '%s' failed on the 'min' tag", "email", "email");
  return nullptr;
}

}  // namespace local_tarvocloud::model
