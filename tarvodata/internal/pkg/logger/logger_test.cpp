/*
 * Checks the logger end to end: entries go in through Log and are read back from a memory sink
 * (JSON) and from the real file on disk (text). The fixture points ALLUSERSPROFILE at a fresh
 * directory, so it must be set up before a test calls NewRotateFileHook. Each Init replaces the
 * process-wide logger, which is why tests call it again with sinks of their own.
 */
#include "tarvodata/internal/pkg/logger/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/clock/fake_clock.h"

namespace tarvodata::internal::pkg::logger {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so the searches on the text then fail
// instead of crashing.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Normalizing removes doubled slashes, so that dir_ plus a suffix compares equal, as plain
    // text, to the cleaned path LogFilePath returns.
    dir_ = (fs::path(::testing::TempDir()) / ("tarvodata-logger-" + core::NewUUID())).lexically_normal().string();
    fs::create_directories(dir_);
    ::setenv("ALLUSERSPROFILE", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ALLUSERSPROFILE");
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST(LogFilePath, BelowTheProfileDirectory) {
  EXPECT_EQ(LogFilePath("a/b", "/prof"), "/prof/a/b/data.log");
  EXPECT_EQ(LogFilePath("/abs/x", "/prof"), "/prof/abs/x/data.log");
  EXPECT_EQ(LogFilePath("", "/prof"), "/prof/data.log");
  // With an empty profile the result stays relative, hence below the working directory.
  EXPECT_EQ(LogFilePath("logs", ""), "logs/data.log");
  EXPECT_EQ(LogFilePath("", ""), "./data.log");
  // Doubled slashes and ".." are resolved in the join: "a//b/../c/" becomes "a/c".
  EXPECT_EQ(LogFilePath("a//b/../c/", "/prof/"), "/prof/a/c/data.log");
}

TEST_F(LoggerTest, EntriesGoToBothOutputsAtTheLevel) {
  auto hook = NewRotateFileHook("tarvo/logs");
  EXPECT_EQ(hook->filename, dir_ + "/tarvo/logs/data.log");
  EXPECT_TRUE(fs::is_directory(dir_ + "/tarvo/logs"));
  auto out = std::make_shared<logging::MemorySink>();
  Init("debug", {hook}, out);
  Log().With("app", "writer").Debug("hello there");
  ASSERT_EQ(out->Lines().size(), 1u);
  std::string json = out->Lines()[0];
  EXPECT_NE(json.find("\"app\":\"writer\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"level\":\"debug\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"msg\":\"hello there\""), std::string::npos) << json;
  // The file is read while the hook still holds it open, so the entry has to be written through by
  // then.
  std::string text = ReadFile(hook->filename);
  EXPECT_NE(text.find("level=debug msg=\"hello there\" app=writer"), std::string::npos) << text;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("time=\"", 0), 0u) << text;
}

// "WARN" shows that case and the short form are accepted; "verbose" and "" name no level and give
// warning.
TEST_F(LoggerTest, LevelNames) {
  struct Case {
    std::string level;
    bool info_written, warning_written;
  } cases[] = {{"debug", true, true},    {"warning", false, true}, {"WARN", false, true},
               {"verbose", false, true}, {"error", false, false},  {"", false, true}};
  for (const auto& tc : cases) {
    auto out = std::make_shared<logging::MemorySink>();
    Init(tc.level, {}, out);
    Log().Info("i");
    // The count after the first entry is kept so that the second check sees only what Warn added.
    size_t after_info = out->Lines().size();
    Log().Warn("w");
    EXPECT_EQ(after_info == 1, tc.info_written) << tc.level;
    EXPECT_EQ(out->Lines().size() - after_info == 1, tc.warning_written) << tc.level;
  }
}

struct Exited {
  int code;
};
// The throw leaves Fatal from inside the logger's exit hook, so std::exit is not reached. Leaving
// a [[noreturn]] function by an exception is allowed; returning from it is not.
TEST_F(LoggerTest, FatalIsWrittenToBothOutputsBeforeTheExit) {
  auto hook = NewRotateFileHook("f");
  auto out = std::make_shared<logging::MemorySink>();
  // The exit hook leaves by a throw, so that the test process goes on.
  Init("info", {hook}, out, nullptr, [](int code) { throw Exited{code}; });
  try {
    Fatal("database connection failed: ", core::errors::New("boom"));
    ADD_FAILURE() << "Fatal returned";
  } catch (const Exited& e) {
    EXPECT_EQ(e.code, 1);
  }
  EXPECT_NE(out->Text().find("\"level\":\"fatal\""), std::string::npos);
  EXPECT_NE(out->Text().find("\"msg\":\"database connection failed: boom\""), std::string::npos);
  EXPECT_NE(ReadFile(hook->filename).find("level=fatal msg=\"database connection failed: boom\""), std::string::npos);
}

TEST_F(LoggerTest, RotationKeepsSevenOldFiles) {
  // The loop moves the clock from 10:00:00 to 10:00:46, so the names of old files keep the hour
  // checked below, and the age limit of seven days plays no part.
  tctest::clock::FakeClock clock(core::Time::Date(2026, 3, 1, 10, 0, 0));
  auto hook = NewRotateFileHook("rot", &clock);
  auto out = std::make_shared<logging::MemorySink>();
  Init("info", {hook}, out, &clock);
  std::string big(1024 * 1024, 'x');
  // Five one-MiB entries fill a file; the sixth rotates it.
  for (int i = 0; i < 5 * 9 + 1; i++) {
    clock.Advance(core::Second);
    Log().Info(big);
  }
  int old = 0;
  for (const auto& e : fs::directory_iterator(dir_ + "/rot")) {
    std::string n = e.path().filename().string();
    if (n != "data.log") {
      EXPECT_EQ(n.rfind("data-2026-03-01T10-", 0), 0u) << n;
      old++;
    }
  }
  // The 46 entries of over 1 MiB each need at least ten files of 5 MiB, so nine or more rotations
  // happen and the limit of seven must drop some.
  EXPECT_EQ(old, 7);
  EXPECT_LE(fs::file_size(hook->filename), static_cast<uintmax_t>(logging::MiB(5)));
}

}  // namespace
}  // namespace tarvodata::internal::pkg::logger
