#pragma once
// The analytics program's settings: environment variables only, read once at start, after
// the optional environment file named on the command line has been loaded.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "platform/config/config.h"
#include "platform/core/core.h"

namespace tarvodata::internal::config {

using ::config::V;

// What a build may fix with -D; a build that fixes nothing says so with these words.
#ifndef TARVODATA_BUILD_PLAN_KEY
#define TARVODATA_BUILD_PLAN_KEY "local"
#endif
#ifndef TARVODATA_BUILD_BRANCH
#define TARVODATA_BUILD_BRANCH "undefined"
#endif
#ifndef TARVODATA_BUILD_NUMBER
#define TARVODATA_BUILD_NUMBER "dev"
#endif
#ifndef TARVODATA_BUILD_REVISION
#define TARVODATA_BUILD_REVISION "undefined"
#endif

// Build identity; fixed at build time, each overridable by TARVODATA_<FIELD>.
struct Version {
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
  using S = Version;
  static constexpr auto env() {
    return std::make_tuple(V("", &S::PlanKey, "PlanKey", TARVODATA_BUILD_PLAN_KEY),
                           V("", &S::BranchName, "BranchName", TARVODATA_BUILD_BRANCH),
                           V("", &S::BuildNumber, "BuildNumber", TARVODATA_BUILD_NUMBER),
                           V("", &S::RevisionNumber, "RevisionNumber", TARVODATA_BUILD_REVISION));
  }
};
// The values this build was made with ("local", "undefined", "dev", "undefined" unless set).
const Version& BuildVersion();

struct Config {
  std::string LogLevel;
  std::string LogDir;
  std::string DbURL;
  std::string NatsClusterID;
  std::string NatsURL;
  std::string CloudURL;
  std::string OemVendor;
  std::string TvrServerAddress;
  std::string TvrServerPublicAddress;
  std::string ClickHouseURL;
  std::string ClickHouseMode;
  int64_t EventsRecordTTLDays = 0;
  std::string EventsStorageType;
  int64_t EventsStorageBatchSize = 0;
  int64_t EventsStorageBatchTimeoutSec = 0;
  std::string VmsManagerAddress;
  std::string ExporterURL;
  int64_t ExporterRequestTimeoutSec = 0;
  std::string UploaderURL;
  std::string UploaderSignSecret;
  std::optional<core::Duration> UploaderFileExpiration;
  std::string ConfigSyncAddress;
  std::string TarvoDataBackendURL;
  // Where the profiling server listens; a setting so that two programs (or tests) can run side by side.
  std::string ProfilerAddress;
  // The ports the apps' API servers listen on (every interface), settings for the same reason;
  // the front web server's folder reads the same variables.
  int64_t DictionaryPort = 0, WriterPort = 0, SupplierPort = 0, QueryPort = 0, BackendPort = 0, SchedulerPort = 0;

  // Accepted and checked, read by nothing.
  int64_t NatsEventsWorkersCount = 0;
  int64_t GracefulShutdownTimeoutSec = 0;
  // Bytes of request and reply bodies the process may hold in memory at once.
  int64_t MaxBodyMemory = 0;
  // One client address's shares (an IPv6 address by its /64): bytes of that budget (0: an
  // eighth of it), connections per listener, requests served at once.
  int64_t MaxBodyMemoryPerClient = 0, MaxConnsPerClient = 0, MaxRequestsPerClient = 0;
  int64_t HandlerThreads = 0, MaxHandlersPerClient = 0;
  core::Duration HandlerWait;
  bool LocalMode = false;
  bool NoAuthAllowed = false;
  std::string CloudClientType;
  core::Duration CacheExpiration;
  int64_t IndexerWorkersCount = 0;
  std::string TvrServerClientType;
  std::string TarvoNextAddress;
  std::string TarvoNextUser;
  std::string TarvoNextPassword;
  std::string DictionaryURL;
  std::string DictionaryClientType;
  std::string RezezoVIAddress;
  std::string RezezoVIUser;
  std::string RezezoVIPassword;
  int64_t RezezoVIConnectTimeoutSec = 0;
  std::string VmsManagerClientType;
  std::string QueryURL;
  std::string ConfigSyncClientType;

  Version Build;

  using S = Config;
  static constexpr auto env() {
    return std::make_tuple(
        V("TARVODATA_LOG_LEVEL", &S::LogLevel, "LogLevel", "debug"), V("TARVODATA_LOG_DIR", &S::LogDir, "LogDir", ""),
        V("TARVODATA_DB_URL", &S::DbURL, "DbURL",
          "postgres://postgres:postgres@127.0.0.1:5432/tarvodata?sslmode=disable"),
        V("TARVODATA_NATS_CLUSTER_ID", &S::NatsClusterID, "NatsClusterID", "test-cluster"),
        V("TARVODATA_NATS_URL", &S::NatsURL, "NatsURL", "nats://127.0.0.1:4222"),
        V("TARVODATA_CLOUD_URL", &S::CloudURL, "CloudURL", "https://127.0.0.1"),
        V("TARVODATA_OEM_VENDOR", &S::OemVendor, "OemVendor", "default"),
        V("TARVODATA_TVR_SERVER_ADDRESS", &S::TvrServerAddress, "TvrServerAddress", "http://127.0.0.1:8889"),
        V("TARVODATA_TVR_SERVER_PUBLIC_ADDRESS", &S::TvrServerPublicAddress, "TvrServerPublicAddress",
          "https://127.0.0.1:8888"),
        V("TARVODATA_CLICKHOUSE_URL", &S::ClickHouseURL, "ClickHouseURL", "tcp://127.0.0.1:9000?debug=false"),
        V("TARVODATA_CLICKHOUSE_MODE", &S::ClickHouseMode, "ClickHouseMode", "standalone"),
        V("TARVODATA_EVENTS_RECORD_TTL_DAYS", &S::EventsRecordTTLDays, "EventsRecordTTLDays", "0"),
        V("TARVODATA_EVENTS_STORAGE_TYPE", &S::EventsStorageType, "EventsStorageType", "clickhouse"),
        V("TARVODATA_EVENTS_STORAGE_BATCH_SIZE", &S::EventsStorageBatchSize, "EventsStorageBatchSize", "1"),
        V("TARVODATA_EVENTS_STORAGE_BATCH_TIMEOUT_SEC", &S::EventsStorageBatchTimeoutSec,
          "EventsStorageBatchTimeoutSec", "10"),
        V("TARVODATA_VMSMANAGER_URL", &S::VmsManagerAddress, "VmsManagerAddress", "http://127.0.0.1:8084"),
        V("TARVODATA_EXPORTER_URL", &S::ExporterURL, "ExporterURL", "http://127.0.0.1:8703/api/v1/tvd-exporter"),
        V("TARVODATA_EXPORTER_REQUEST_TIMEOUT_SEC", &S::ExporterRequestTimeoutSec, "ExporterRequestTimeoutSec", "300"),
        V("TARVODATA_UPLOADER_URL", &S::UploaderURL, "UploaderURL", "http://127.0.0.1:8001/api/v1/uploader"),
        V("TARVODATA_UPLOADER_SIGN_SECRET", &S::UploaderSignSecret, "UploaderSignSecret", ""),
        V("TARVODATA_CONFIGSYNC_ADDRESS", &S::ConfigSyncAddress, "ConfigSyncAddress", "http://127.0.0.1:9006"),
        V("TARVODATA_BACKEND_URL", &S::TarvoDataBackendURL, "TarvoDataBackendURL", ""),
        V("TARVODATA_PROFILER_ADDRESS", &S::ProfilerAddress, "ProfilerAddress", "127.0.0.1:8999"),
        V("TARVODATA_DICTIONARY_PORT", &S::DictionaryPort, "DictionaryPort", "8706"),
        V("TARVODATA_WRITER_PORT", &S::WriterPort, "WriterPort", "8705"),
        V("TARVODATA_SUPPLIER_PORT", &S::SupplierPort, "SupplierPort", "8780"),
        V("TARVODATA_QUERY_PORT", &S::QueryPort, "QueryPort", "8789"),
        V("TARVODATA_BACKEND_PORT", &S::BackendPort, "BackendPort", "8701"),
        V("TARVODATA_SCHEDULER_PORT", &S::SchedulerPort, "SchedulerPort", "8790"),
        V("TARVODATA_NATS_EVENTS_WORKERS_COUNT", &S::NatsEventsWorkersCount, "NatsEventsWorkersCount", "1"),
        V("TARVODATA_GRACEFUL_SHUTDOWN_TIMEOUT_SEC", &S::GracefulShutdownTimeoutSec, "GracefulShutdownTimeoutSec",
          "15"),
        V("TARVODATA_MAX_BODY_MEMORY", &S::MaxBodyMemory, "MaxBodyMemory", "536870912"),
        V("TARVODATA_MAX_BODY_MEMORY_PER_CLIENT", &S::MaxBodyMemoryPerClient, "MaxBodyMemoryPerClient", "0"),
        V("TARVODATA_MAX_CONNS_PER_CLIENT", &S::MaxConnsPerClient, "MaxConnsPerClient", "256"),
        V("TARVODATA_MAX_REQUESTS_PER_CLIENT", &S::MaxRequestsPerClient, "MaxRequestsPerClient", "512"),
        V("TARVODATA_HANDLER_THREADS", &S::HandlerThreads, "HandlerThreads", "256"),
        V("TARVODATA_MAX_HANDLERS_PER_CLIENT", &S::MaxHandlersPerClient, "MaxHandlersPerClient", "0"),
        V("TARVODATA_HANDLER_WAIT", &S::HandlerWait, "HandlerWait", "10s"),
        V("TARVODATA_LOCAL_MODE", &S::LocalMode, "LocalMode", "false"),
        V("TARVODATA_NO_AUTH_ALLOWED", &S::NoAuthAllowed, "NoAuthAllowed", "true"),
        V("TARVODATA_CLOUD_CLIENT_TYPE", &S::CloudClientType, "CloudClientType", "test"),
        V("TARVODATA_CACHE_EXPIRATION", &S::CacheExpiration, "CacheExpiration", "60s"),
        V("TARVODATA_INDEXER_WORKERS_COUNT", &S::IndexerWorkersCount, "IndexerWorkersCount", "10"),
        V("TARVODATA_TVR_SERVER_CLIENT_TYPE", &S::TvrServerClientType, "TvrServerClientType", "test"),
        V("TARVODATA_TARVONEXT_ADDRESS", &S::TarvoNextAddress, "TarvoNextAddress", "http://127.0.0.1"),
        V("TARVODATA_TARVONEXT_USER", &S::TarvoNextUser, "TarvoNextUser", "admin"),
        V("TARVODATA_TARVONEXT_PASSWORD", &S::TarvoNextPassword, "TarvoNextPassword", ""),
        V("TARVODATA_DICTIONARY_URL", &S::DictionaryURL, "DictionaryURL",
          "http://127.0.0.1:8706/api/v1/tvd-dictionary"),
        V("TARVODATA_DICTIONARY_CLIENT_TYPE", &S::DictionaryClientType, "DictionaryClientType", "test"),
        V("TARVODATA_REZEZOVI_ADDRESS", &S::RezezoVIAddress, "RezezoVIAddress", "127.0.0.1:50051"),
        V("TARVODATA_REZEZOVI_USER", &S::RezezoVIUser, "RezezoVIUser", "admin"),
        V("TARVODATA_REZEZOVI_PASSWORD", &S::RezezoVIPassword, "RezezoVIPassword", ""),
        V("TARVODATA_REZEZOVI_CONNECT_TIMEOUT_SEC", &S::RezezoVIConnectTimeoutSec, "RezezoVIConnectTimeoutSec", "1"),
        V("TARVODATA_VMSMANAGER_CLIENT_TYPE", &S::VmsManagerClientType, "VmsManagerClientType", "test"),
        V("TARVODATA_QUERY_URL", &S::QueryURL, "QueryURL", "http://127.0.0.1:8789/api/v2/tvd-query"),
        V("TARVODATA_CONFIGSYNC_CLIENT_TYPE", &S::ConfigSyncClientType, "ConfigSyncClientType", "test"));
  }
};

// What the command line asks for.
struct CommandLine {
  std::optional<std::string> env_file;  // absent or empty: no file
  // Set when the program must end now: 0 after -h/-help, 2 after a bad option; `usage`
  // then holds what goes to the standard error.
  std::optional<int> exit_code;
  std::string usage;
};
// Reads the options (the program name excluded); reading stops at the first argument that
// is not an option.
CommandLine ParseCommandLine(std::span<const std::string> args);

// Loads "name=value" lines into the environment through `set`: split at the first "=",
// nothing trimmed, a carriage return before the line feed dropped, lines without "=" skipped,
// later lines win. A name the platform refuses or a line of 64 KiB or more stops the reading
// with an error.
core::Error ApplyEnvFile(std::string_view content, const ::config::Setter& set);
core::Error LoadEnvFile(const std::string& path, const ::config::Setter& set = ::config::ProcessSetter());

// Reads the command line and loads the environment file it names. Ends the process itself
// for -h/-help (0) and bad options (2), printing the usage to the standard error.
core::Error SetEnvFromFile(std::span<const std::string> args);

// The defaults, then the environment (TARVODATA_<name> before <name>).
core::Result<Config> LoadConfig(const ::config::Lookup& lookup = ::config::ProcessEnv());

}  // namespace tarvodata::internal::config
