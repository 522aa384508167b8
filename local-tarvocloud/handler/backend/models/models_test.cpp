/*
 * Proves that the models header builds when included first, and that an empty record validates.
 */
#include "local-tarvocloud/handler/backend/models/models.h"

#include <gtest/gtest.h>

namespace local_tarvocloud::handler::backend::models {
namespace {
TEST(Models, Compiles) { EXPECT_FALSE(Ok{}.Validate()); }
}  // namespace
}  // namespace local_tarvocloud::handler::backend::models
