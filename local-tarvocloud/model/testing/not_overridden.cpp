#include "local-tarvocloud/model/testing/not_overridden.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/panic.h"

namespace local_tarvocloud::model::testsupport {

core::Error NotOverriddenError(std::string_view op) {
  return core::errors::New(std::string(op) + " is not implemented by this test double");
}

void FailNotOverridden(std::string_view op) { ADD_FAILURE() << op << " is not overridden by this test"; }

void StopNotOverridden(std::string_view op) {
  FailNotOverridden(op);
  core::Panic(std::string(op) + " is not overridden by this test");
}

}  // namespace local_tarvocloud::model::testsupport
