#include <gtest/gtest.h>

#include "tarvodata/internal/pkg/engine/query.h"

namespace tarvodata::internal::pkg::engine {
namespace {
TEST(PlaceholderP, Builds) {}
}  // namespace
}  // namespace tarvodata::internal::pkg::engine
