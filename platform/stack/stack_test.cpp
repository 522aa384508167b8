/*
 * Raises a panic and walks a live stack to check that the first symbolized frame is the function
 * in the test, not the machinery that captured it.
 */
#include "platform/stack/stack.h"

#include <gtest/gtest.h>

#include "platform/core/panic.h"

namespace {

__attribute__((noinline)) void RaiseHere() { core::Panic("boom"); }

}  // namespace

TEST(Stack, PanicCarriesTheRaisingFrame) {
  try {
    RaiseHere();
    FAIL();
  } catch (const core::PanicError& e) {
    ASSERT_FALSE(e.frames.empty());
    auto frames = stack::Symbolize(e.frames);
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames[0].function.find("RaiseHere"), std::string::npos) << frames[0].function;
    EXPECT_NE(frames[0].file.find("stack_test.cpp"), std::string::npos) << frames[0].file;
    // Tied to where RaiseHere stands in this file: lines added or removed above it change the
    // number.
    EXPECT_EQ(frames[0].line, 9);
  }
}

TEST(Stack, CallersStartAtTheCaller) {
  auto frames = stack::Symbolize(stack::Callers());
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].function.find("CallersStartAtTheCaller"), std::string::npos) << frames[0].function;
}
