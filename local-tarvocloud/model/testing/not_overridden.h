#pragma once
// What an operation of a generated service stub does until a test overrides it. The stubs
// header includes the model's headers; the other types their operations return are here.
#include <string_view>
#include <type_traits>

#include "local-tarvocloud/handler/backend/models/models.h"
#include "local-tarvocloud/util/memoize/memoize.h"
#include "local-tarvocloud/util/params.h"
#include "platform/core/result.h"

namespace local_tarvocloud::model::testsupport {

// "<interface>::<operation> is not implemented by this test double"
core::Error NotOverriddenError(std::string_view op);
// Fails the running test: the code under test called an operation the test did not expect.
void FailNotOverridden(std::string_view op);
// As FailNotOverridden, for a reference result nothing can stand in for; stops the test.
[[noreturn]] void StopNotOverridden(std::string_view op);

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<core::Result<T>> : std::true_type {};

// Error and Result operations answer an error, so a test of a failure path needs no double;
// any other operation fails the test and returns an empty value.
template <class R>
R NotOverridden(std::string_view op) {
  if constexpr (std::is_same_v<R, core::Error> || IsResult<R>::value) {
    return NotOverriddenError(op);
  } else if constexpr (std::is_reference_v<R>) {
    StopNotOverridden(op);
  } else {
    FailNotOverridden(op);
    if constexpr (!std::is_void_v<R>) return R{};
  }
}

}  // namespace local_tarvocloud::model::testsupport
