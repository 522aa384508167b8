#include <gtest/gtest.h>

#include "tarvodata/internal/pkg/engine/query.h"

namespace tarvodata::internal::pkg::engine {
namespace {
TEST(Placeholder, Builds) {}
}  // namespace
}  // namespace tarvodata::internal::pkg::engine
