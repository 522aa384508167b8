// The program links exactly its own schema set, as main checks at start.
#include <gtest/gtest.h>

#include <string>

#include "bl/registry/registry.h"

namespace {

TEST(Schema, OwnSetOnlyAfterRegistration) {
  bl::RegisterAll();
  bl::RegisterAll();  // a second call registers nothing more
  std::string why;
  EXPECT_TRUE(bl::OwnSetOnly(&why)) << why;
  EXPECT_FALSE(bl::OwnFiles().empty());
}

}  // namespace
