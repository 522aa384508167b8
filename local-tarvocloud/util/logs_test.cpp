#include "local-tarvocloud/util/logs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace local_tarvocloud::util {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LogsTest, LevelNames) {
  struct Case {
    std::string_view name;
    logging::Level want;
  } cases[] = {{"DEBUG", logging::Level::kDebug},
               {"trace", logging::Level::kTrace},
               {"verbose", logging::Level::kWarning},
               {"", logging::Level::kWarning}};
  for (const auto& c : cases) {
    auto m = InitLogs(c.name, "", "h");
    ASSERT_EQ(m->size(), 10u);
    EXPECT_EQ(m->BackendLogs()->GetLevel(), c.want) << c.name;
  }
}

TEST_F(LogsTest, CategoryFilesNamedByHost) {
  auto m = InitLogs("debug", dir_.string(), "node1");
  m->BackendLogs()->Info("to the backend file");
  m->EngineLogger()->Info("to the engine file");
  m->RateLimitLogs()->Trace("below the threshold");
  EXPECT_NE(Slurp(dir_ / "backend-node1.log").find("\"msg\":\"to the backend file\""), std::string::npos);
  EXPECT_NE(Slurp(dir_ / "engine-node1.log").find("to the engine file"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "rateLimit-node1.log"));  // opened at the first write only
  // No extra fields in file mode.
  EXPECT_EQ(Slurp(dir_ / "backend-node1.log").find("logTag"), std::string::npos);

  auto plain = InitLogs("debug", dir_.string(), "");
  plain->EmailLogs()->Info("x");
  EXPECT_TRUE(fs::exists(dir_ / "email.log"));
}

TEST_F(LogsTest, GettersMapToKeys) {
  auto m = InitLogs("info", "", "host");
  struct Case {
    const logging::Logger* l;
    std::string_view tag;
  } cases[] = {{m->EngineLogger(), "engine"}, {m->EngineRecovery(), "recovery"},
               {m->HTTPError(), "httpError"}, {m->PushLogs(), "pushLogs"},
               {m->EmailLogs(), "email"},     {m->CommonLogs(), "common"},
               {m->JobLogs(), "job"},         {m->MMExportLogs(), "mmExport"},
               {m->BackendLogs(), "backend"}, {m->RateLimitLogs(), "rateLimit"}};
  for (const auto& c : cases) {
    ASSERT_NE(c.l, nullptr) << c.tag;
    auto f = c.l->Fields();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].key, "logHostname");
    EXPECT_EQ(f[0].value, logging::Value("host"));
    EXPECT_EQ(f[1].key, "logTag");
    EXPECT_EQ(f[1].value, logging::Value(c.tag));
  }
  EXPECT_EQ(LogMap().BackendLogs(), nullptr);
}

TEST_F(LogsTest, FileLoggerDropsEntryWhenFileFails) {
  // A file where the directory should be: the write fails and the entry is dropped.
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "blocker") << "x"; }
  auto l = NewFileLogWithFormatter((dir_ / "blocker").string(), logging::Level::kDebug, "backend", "",
                                   logging::NewJSONFormatter(), 10);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  l.Info("lost");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.rfind("Failed to write to log, ", 0), 0u) << err;
}

TEST_F(LogsTest, LoggerWithCtxData) {
  ctx::Context c = ctx::Context::Background()
                       .WithValue(kRequestIDKey, std::string("rid"))
                       .WithValue(kOperationNameKey, std::string("op"));
  logging::MemorySink* raw = nullptr;
  auto sink = std::make_shared<logging::MemorySink>();
  raw = sink.get();
  logging::Options o;
  o.level = logging::Level::kTrace;
  o.outputs.push_back({sink, logging::NewJSONFormatter()});
  logging::Logger base(o);

  auto with = LoggerWithCtxData(&c, &base);
  ASSERT_EQ(with.Fields().size(), 2u);
  EXPECT_EQ(with.Fields()[0].key, "operationName");
  EXPECT_EQ(with.Fields()[1].key, "requestID");
  EXPECT_TRUE(LoggerWithCtxData(nullptr, &base).Fields().empty());
  EXPECT_EQ(LoggerWithCtxData(nullptr).GetLevel(), logging::Level::kDebug);  // the package logger

  LogWithError(base, nullptr, "fine");
  LogWithError(base, core::errors::New("bad"), "failed");
  TraceWithError(base, nullptr, "quiet");
  auto lines = raw->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"level\":\"debug\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"error\":\"bad\",\"level\":\"error\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("\"level\":\"trace\""), std::string::npos);
}

TEST_F(LogsTest, StartStop) {
  auto sink = std::make_shared<logging::MemorySink>();
  logging::Options o;
  o.level = logging::Level::kDebug;
  o.outputs.push_back({sink, logging::NewJSONFormatter()});
  logging::Logger base(o);
  LogStartStop(base, "1.2.3", "backend").Run([] {});
  EXPECT_THROW(LogStartStop(base, "1.2.3", "tvr server").Run([] { core::Panic("listener gone"); }), core::PanicError);
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("\"app\":\"backend\",\"level\":\"debug\",\"msg\":\"application starting\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("\"version\":\"1.2.3\""), std::string::npos);
  EXPECT_NE(lines[1].find("\"msg\":\"exit with ok\""), std::string::npos);
  EXPECT_NE(lines[3].find("\"err\":\"listener gone\""), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("\"msg\":\"exited with error\""), std::string::npos);
  EXPECT_NE(lines[3].find("\"stack\":\""), std::string::npos);
}

}  // namespace
}  // namespace local_tarvocloud::util
