#include <gtest/gtest.h>
int main_dummy;
TEST(Schema, Placeholder) {}
