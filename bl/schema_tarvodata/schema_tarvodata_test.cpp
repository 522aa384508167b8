#include <gtest/gtest.h>
TEST(SchemaTarvodata, Placeholder) {}
