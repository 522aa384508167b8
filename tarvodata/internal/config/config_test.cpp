#include "tarvodata/internal/config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <vector>

namespace tarvodata::internal::config {
namespace {

using Vars = std::map<std::string, std::string>;

core::Result<Config> Load(Vars vars) { return LoadConfig(::config::MapEnv(std::move(vars))); }

TEST(LoadConfig, DefaultsWithoutEnvironment) {
  auto c = Load({});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->LogLevel, "debug");
  EXPECT_EQ(c->LogDir, "");
  EXPECT_EQ(c->NatsClusterID, "test-cluster");
  EXPECT_EQ(c->OemVendor, "default");
  EXPECT_EQ(c->EventsStorageType, "clickhouse");
  EXPECT_EQ(c->ClickHouseMode, "standalone");
  EXPECT_EQ(c->EventsStorageBatchSize, 1);
  EXPECT_EQ(c->EventsStorageBatchTimeoutSec, 10);
  EXPECT_EQ(c->ExporterRequestTimeoutSec, 300);
  EXPECT_EQ(c->GracefulShutdownTimeoutSec, 15);
  EXPECT_FALSE(c->LocalMode);
  EXPECT_TRUE(c->NoAuthAllowed);
  EXPECT_EQ(c->CacheExpiration, 60 * core::Second);
  EXPECT_FALSE(c->UploaderFileExpiration.has_value());
  EXPECT_EQ(c->TarvoDataBackendURL, "");
  EXPECT_EQ(c->ProfilerAddress, "127.0.0.1:8999");
  EXPECT_EQ(std::vector<int64_t>(
                {c->DictionaryPort, c->WriterPort, c->SupplierPort, c->QueryPort, c->BackendPort, c->SchedulerPort}),
            std::vector<int64_t>({8706, 8705, 8780, 8789, 8701, 8790}));
  EXPECT_NE(c->DbURL.find(":5432/tarvodata?sslmode=disable"), std::string::npos);
  EXPECT_EQ(c->NatsURL.rfind("nats://", 0), 0u);
  EXPECT_NE(c->NatsURL.find(":4222"), std::string::npos);
  EXPECT_EQ(c->Build.PlanKey, "local");
  EXPECT_EQ(c->Build.BuildNumber, "dev");
  EXPECT_EQ(c->Build.BranchName, "undefined");
  EXPECT_EQ(c->Build.RevisionNumber, "undefined");
}

TEST(LoadConfig, DoubledPrefixWinsOverTheBareName) {
  auto c = Load({{"TARVODATA_TARVODATA_LOG_LEVEL", "info"}, {"TARVODATA_LOG_LEVEL", "error"}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->LogLevel, "info");
  c = Load({{"TARVODATA_LOG_LEVEL", "error"}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->LogLevel, "error");
}

TEST(LoadConfig, PresentButEmptyText) {
  auto c = Load({{"TARVODATA_LOG_LEVEL", ""}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->LogLevel, "");
}

TEST(LoadConfig, WholeNumbersInGoLiterals) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {{"010", 8}, {"1_000", 1000}, {"0x10", 16}, {"0o17", 15}, {"0b101", 5}, {"-3", -3}, {"42", 42}};
  for (const auto& tc : cases) {
    auto c = Load({{"TARVODATA_EVENTS_STORAGE_BATCH_SIZE", tc.text}});
    ASSERT_TRUE(c.ok()) << tc.text << ": " << c.error().Message();
    EXPECT_EQ(c->EventsStorageBatchSize, tc.want) << tc.text;
  }
}

TEST(LoadConfig, FlagsAndTheirSpellings) {
  for (std::string t : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto c = Load({{"TARVODATA_LOCAL_MODE", t}, {"TARVODATA_NO_AUTH_ALLOWED", "0"}});
    ASSERT_TRUE(c.ok()) << t;
    EXPECT_TRUE(c->LocalMode) << t;
    EXPECT_FALSE(c->NoAuthAllowed);
  }
  for (std::string f : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto c = Load({{"TARVODATA_NO_AUTH_ALLOWED", f}});
    ASSERT_TRUE(c.ok()) << f;
    EXPECT_FALSE(c->NoAuthAllowed) << f;
  }
}

TEST(LoadConfig, Durations) {
  struct Case {
    std::string text;
    core::Duration want;
  } cases[] = {{"300ms", 300 * core::Millisecond}, {"1h30m", 90 * core::Minute}, {"0", core::Duration()},
               {"-2s", -2 * core::Second},         {"1.5h", 90 * core::Minute},  {"2us", 2 * core::Microsecond},
               {"7ns", 7 * core::Nanosecond}};
  for (const auto& tc : cases) {
    auto c = Load({{"TARVODATA_CACHE_EXPIRATION", tc.text}});
    ASSERT_TRUE(c.ok()) << tc.text << ": " << c.error().Message();
    EXPECT_EQ(c->CacheExpiration, tc.want) << tc.text;
  }
}

TEST(LoadConfig, OptionalDurationIsPresentOnlyWhenSet) {
  auto c = Load({{"TARVODATA_UPLOADER_FILE_EXPIRATION", "72h"}});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->UploaderFileExpiration.has_value());
  EXPECT_EQ(*c->UploaderFileExpiration, 72 * core::Hour);
  c = Load({{"TARVODATA_TARVODATA_UPLOADER_FILE_EXPIRATION", "0s"}});
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c->UploaderFileExpiration.has_value());
  EXPECT_EQ(*c->UploaderFileExpiration, core::Duration());
  auto bad = Load({{"TARVODATA_UPLOADER_FILE_EXPIRATION", ""}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("UploaderFileExpiration"), std::string::npos);
}

TEST(LoadConfig, UnconvertibleValuesStopTheStart) {
  struct Case {
    std::string var, value, field;
  } cases[] = {
      {"TARVODATA_EVENTS_STORAGE_BATCH_SIZE", "", "EventsStorageBatchSize"},
      {"TARVODATA_EVENTS_STORAGE_BATCH_SIZE", "ten", "EventsStorageBatchSize"},
      {"TARVODATA_EVENTS_STORAGE_BATCH_SIZE", "1__0", "EventsStorageBatchSize"},
      {"TARVODATA_EVENTS_STORAGE_BATCH_SIZE", "9223372036854775808", "EventsStorageBatchSize"},
      {"TARVODATA_LOCAL_MODE", "yes", "LocalMode"},
      {"TARVODATA_LOCAL_MODE", "", "LocalMode"},
      {"TARVODATA_CACHE_EXPIRATION", "", "CacheExpiration"},
      {"TARVODATA_CACHE_EXPIRATION", "10", "CacheExpiration"},
      {"TARVODATA_CACHE_EXPIRATION", "5d", "CacheExpiration"},
  };
  for (const auto& tc : cases) {
    auto c = Load({{tc.var, tc.value}});
    ASSERT_FALSE(c.ok()) << tc.var << "=" << tc.value;
    std::string msg = c.error().Message();
    EXPECT_NE(msg.find(tc.var), std::string::npos) << msg;
    EXPECT_NE(msg.find(tc.field), std::string::npos) << msg;
    EXPECT_NE(msg.find("\"" + tc.value + "\""), std::string::npos) << msg;
  }
}

TEST(LoadConfig, VersionOverridesFromTheEnvironment) {
  auto c = Load({{"TARVODATA_PLANKEY", "PK"}, {"TARVODATA_REVISIONNUMBER", "abc"}});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Build.PlanKey, "PK");
  EXPECT_EQ(c->Build.RevisionNumber, "abc");
  EXPECT_EQ(c->Build.BuildNumber, "dev");
}

TEST(CommandLine, EnvFileSpellings) {
  using A = std::vector<std::string>;
  struct Case {
    A args;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"-env-file", "a.env"}, "a.env"},
      {{"--env-file", "a.env"}, "a.env"},
      {{"-env-file=a.env"}, "a.env"},
      {{"--env-file=x=y"}, "x=y"},
      {{"--env-file="}, ""},
      {{"plain", "-env-file", "a.env"}, std::nullopt},
      {{"-env-file", "a", "rest", "-bogus"}, "a"},
  };
  for (const auto& tc : cases) {
    CommandLine cl = ParseCommandLine(tc.args);
    EXPECT_FALSE(cl.exit_code.has_value());
    EXPECT_EQ(cl.env_file, tc.want);
  }
}

TEST(CommandLine, HelpAndBadOptions) {
  using A = std::vector<std::string>;
  for (A a : {A{"-h"}, A{"--help"}, A{"-help"}}) {
    CommandLine cl = ParseCommandLine(a);
    ASSERT_TRUE(cl.exit_code.has_value());
    EXPECT_EQ(*cl.exit_code, 0);
    EXPECT_NE(cl.usage.find("Path to file with env values"), std::string::npos);
  }
  for (A a : {A{"-verbose"}, A{"-env-file"}, A{"---env-file=x"}}) {
    CommandLine cl = ParseCommandLine(a);
    ASSERT_TRUE(cl.exit_code.has_value()) << a[0];
    EXPECT_EQ(*cl.exit_code, 2);
    EXPECT_NE(cl.usage.find("env-file"), std::string::npos);
  }
}

struct Recorder {
  std::vector<std::pair<std::string, std::string>> set;
  ::config::Setter Setter() {
    return [this](const std::string& n, const std::string& v) {
      if (n.empty()) return false;
      set.emplace_back(n, v);
      return true;
    };
  }
};

TEST(EnvFile, LinesAsTheyAre) {
  Recorder r;
  ASSERT_FALSE(
      ApplyEnvFile("A=1\r\n\n# comment without equals\n#B=2\n X = y \nURL=http://h/?a=b&c=d\nA=3", r.Setter()));
  using P = std::pair<std::string, std::string>;
  std::vector<P> want{{"A", "1"}, {"#B", "2"}, {" X ", " y "}, {"URL", "http://h/?a=b&c=d"}, {"A", "3"}};
  EXPECT_EQ(r.set, want);
}

TEST(EnvFile, RefusedNameStopsTheReading) {
  Recorder r;
  core::Error err = ApplyEnvFile("A=1\n=oops\nB=2\n", r.Setter());
  ASSERT_TRUE(err);
  ASSERT_EQ(r.set.size(), 1u);
  EXPECT_EQ(r.set[0].first, "A");
}

TEST(EnvFile, OverlongLineStopsTheReading) {
  Recorder r;
  std::string content = "A=1\nB=" + std::string(64 * 1024, 'x') + "\nC=3\n";
  EXPECT_TRUE(ApplyEnvFile(content, r.Setter()));
  EXPECT_EQ(r.set.size(), 1u);
  Recorder ok;
  EXPECT_FALSE(ApplyEnvFile("B=" + std::string(64 * 1024 - 3, 'x'), ok.Setter()));
}

TEST(EnvFile, MissingFile) {
  core::Error err = LoadEnvFile("/nonexistent/dir/x.env");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/nonexistent/dir/x.env"), std::string::npos);
}

TEST(EnvFile, LoadedIntoTheProcessAndReadByLoadConfig) {
  std::string path = ::testing::TempDir() + "/tarvodata-config-test.env";
  {
    std::ofstream f(path);
    f << "TARVODATA_OEM_VENDOR=acme\nTARVODATA_EVENTS_STORAGE_BATCH_SIZE=010\n";
  }
  ::unsetenv("TARVODATA_TARVODATA_OEM_VENDOR");
  std::vector<std::string> args{"--env-file", path};
  ASSERT_FALSE(SetEnvFromFile(args));
  auto c = LoadConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->OemVendor, "acme");
  EXPECT_EQ(c->EventsStorageBatchSize, 8);
  ::unsetenv("TARVODATA_OEM_VENDOR");
  ::unsetenv("TARVODATA_EVENTS_STORAGE_BATCH_SIZE");
}

}  // namespace
}  // namespace tarvodata::internal::config
