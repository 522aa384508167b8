/*
 * Declares the settings, the table that ties each one to its variable, and the functions that fill
 * and print them. SetEnvFromFile writes into the process environment and LoadConfig by default
 * reads from there, so the env file has to be applied first or its lines are not seen. LoadConfig
 * returns either a Config or an error, and RedactedJSON turns a loaded Config into text for the
 * log. A setting is described in two places, as a member of Config and as an entry of
 * Config::env(), and the two have to be changed together.
 */
#pragma once
// The service's settings, read once from the environment at start.
#include <span>
#include <string>

#include "platform/config/config.h"
#include "platform/core/core.h"

namespace uploader::internal::config {

// Build identification, held as plain text; String() joins the four values into the one-line form
// shown below.
struct VersionInfo {
  std::string PlanKey, BranchName, BuildNumber, RevisionNumber;
  // {PlanKey:x BranchName:y BuildNumber:z RevisionNumber:w}
  std::string String() const;
};

// The initializers here apply to a Config built directly; a loaded one takes its defaults from
// env(). They differ for strings: Config{} has an empty LogLevel, while loading with nothing set
// gives "debug". Keep the numbers equal in both places, as with MaxBodyMemory: 512 << 20 here is
// 536870912 there.
struct Config {
  std::string LogDir;
  std::string LogLevel;
  std::string DBType;
  std::string DBURL;
  std::string StorageType;
  std::string LocalStorageDir;
  // RedactedJSON keeps the access key and the secret key out of its output.
  std::string MinioRegion, MinioAccessKey, MinioSecretKey, MinioUserName, MinioBucket, MinioEndpoint;
  bool MinioSecured = false;
  bool NatsThumbsGroupDurable = true;
  // Set through UPLOADER_ISTEST; a bare ISTEST has no effect.
  bool IsTest = false;
  int64_t PartialFilesTTLHours = 24;
  int64_t ExpiredFilesCleanPeriodHours = 24;
  // In days, as the variable's name says, unlike the two periods above, which are in hours.
  int64_t KeepMMexportFilePeriod = 31;
  // The table names plain HOSTNAME, but UPLOADER_HOSTNAME wins when both are set.
  std::string HostName;
  std::string NatsClusterID, NatsClientID, NatsURL, NatsThumbsQueue, NatsThumbsGroup;
  int64_t NatsThumbsWorkersCount = 1;
  int64_t GracefulShutdownTimeoutSec = 15;
  int64_t MediaThumbnailWidth = 400, MediaThumbnailHeight = 300;
  int64_t MaxAsyncThumbnailFails = 3;
  // Bytes of request and reply bodies the process may hold in memory at once.
  int64_t MaxBodyMemory = int64_t{512} << 20;
  // One client address's shares (an IPv6 address by its /64): bytes of that budget (0: an
  // eighth of it), connections per listener, requests served at once.
  int64_t MaxBodyMemoryPerClient = 0, MaxConnsPerClient = 256, MaxRequestsPerClient = 512;
  int64_t HandlerThreads = 256, MaxHandlersPerClient = 0;
  // The one duration among the settings. It has no initializer here; its 10 seconds come from
  // env(), written with a unit as "10s".
  core::Duration HandlerWait;
  std::string AuthorizerURL, AuthorizerType, RequestsSignSecret;
  // Has no entry in env(), yet loading fills it: UPLOADER_BUILDNUMBER sets BuildNumber.
  VersionInfo Version;

  // Each entry gives the variable, the member it fills, the setting's name and, where there is
  // one, the default as text. A setting without a default may stay unset without making the load
  // fail.
  static constexpr auto env() {
    using ::config::V;
    // A tuple, because pointers to string, bool, integer and duration members have different types
    // and could not share an array.
    return std::make_tuple(
        V("UPLOADER_LOG_DIR", &Config::LogDir, "LogDir"),
        V("UPLOADER_LOG_LEVEL", &Config::LogLevel, "LogLevel", "debug"),
        V("UPLOADER_DB_TYPE", &Config::DBType, "DBType", "postgres"), V("UPLOADER_DB_URL", &Config::DBURL, "DBURL"),
        V("UPLOADER_STORAGE_TYPE", &Config::StorageType, "StorageType", "aws"),
        V("UPLOADER_LOCAL_STORAGE_DIR", &Config::LocalStorageDir, "LocalStorageDir", "."),
        V("UPLOADER_MINIO_REGION", &Config::MinioRegion, "MinioRegion"),
        V("UPLOADER_MINIO_ACCESS_KEY", &Config::MinioAccessKey, "MinioAccessKey"),
        V("UPLOADER_MINIO_SECRET_KEY", &Config::MinioSecretKey, "MinioSecretKey"),
        V("UPLOADER_MINIO_USERNAME", &Config::MinioUserName, "MinioUserName"),
        V("UPLOADER_MINIO_BUCKET", &Config::MinioBucket, "MinioBucket"),
        V("UPLOADER_MINIO_ENDPOINT", &Config::MinioEndpoint, "MinioEndpoint"),
        V("UPLOADER_MINIO_SECURED", &Config::MinioSecured, "MinioSecured", "false"),
        V("UPLOADER_NATS_THUMBS_GROUP_DURABLE", &Config::NatsThumbsGroupDurable, "NatsThumbsGroupDurable", "true"),
        V("", &Config::IsTest, "IsTest", "false"),
        V("UPLOADER_PARTIAL_FILES_TTL_HOURS", &Config::PartialFilesTTLHours, "PartialFilesTTLHours", "24"),
        V("UPLOADER_EXPIRED_FILES_CLEAN_PERIOD_HOURS", &Config::ExpiredFilesCleanPeriodHours,
          "ExpiredFilesCleanPeriodHours", "24"),
        V("UPLOADER_KEEP_MMEXPORT_FILE_PERIOD_DAYS", &Config::KeepMMexportFilePeriod, "KeepMMexportFilePeriod", "31"),
        V("HOSTNAME", &Config::HostName, "HostName"),
        V("UPLOADER_NATS_CLUSTER_ID", &Config::NatsClusterID, "NatsClusterID"),
        V("UPLOADER_NATS_CLIENT_ID", &Config::NatsClientID, "NatsClientID", "uploader"),
        V("UPLOADER_NATS_URL", &Config::NatsURL, "NatsURL"),
        V("UPLOADER_NATS_THUMBS_QUEUE", &Config::NatsThumbsQueue, "NatsThumbsQueue", "thumbnails"),
        V("UPLOADER_NATS_THUMBS_GROUP", &Config::NatsThumbsGroup, "NatsThumbsGroup", "thumbnailers"),
        V("UPLOADER_NATS_THUMBS_WORKERS_COUNT", &Config::NatsThumbsWorkersCount, "NatsThumbsWorkersCount", "1"),
        V("UPLOADER_GRACEFUL_SHUTDOWN_TIMEOUT_SEC", &Config::GracefulShutdownTimeoutSec, "GracefulShutdownTimeoutSec",
          "15"),
        V("UPLOADER_MEDIA_THUMBNAIL_WIDTH", &Config::MediaThumbnailWidth, "MediaThumbnailWidth", "400"),
        V("UPLOADER_MEDIA_THUMBNAIL_HEIGHT", &Config::MediaThumbnailHeight, "MediaThumbnailHeight", "300"),
        V("UPLOADER_MAX_ASYNC_THUMBNAIL_FAILS", &Config::MaxAsyncThumbnailFails, "MaxAsyncThumbnailFails", "3"),
        V("UPLOADER_MAX_BODY_MEMORY", &Config::MaxBodyMemory, "MaxBodyMemory", "536870912"),
        V("UPLOADER_MAX_BODY_MEMORY_PER_CLIENT", &Config::MaxBodyMemoryPerClient, "MaxBodyMemoryPerClient", "0"),
        V("UPLOADER_MAX_CONNS_PER_CLIENT", &Config::MaxConnsPerClient, "MaxConnsPerClient", "256"),
        V("UPLOADER_MAX_REQUESTS_PER_CLIENT", &Config::MaxRequestsPerClient, "MaxRequestsPerClient", "512"),
        V("UPLOADER_HANDLER_THREADS", &Config::HandlerThreads, "HandlerThreads", "256"),
        V("UPLOADER_MAX_HANDLERS_PER_CLIENT", &Config::MaxHandlersPerClient, "MaxHandlersPerClient", "0"),
        V("UPLOADER_HANDLER_WAIT", &Config::HandlerWait, "HandlerWait", "10s"),
        V("UPLOADER_AUTHORIZER_URL", &Config::AuthorizerURL, "AuthorizerURL"),
        V("UPLOADER_AUTHORIZER_TYPE", &Config::AuthorizerType, "AuthorizerType", "default"),
        V("UPLOADER_REQUESTS_SIGN_SECRET", &Config::RequestsSignSecret, "RequestsSignSecret"));
  }
};

// Sets the lines of the file named by "env-file" into the environment. A usage problem sets
// *usage (the program then prints it and ends with status 2).
core::Error SetEnvFromFile(std::span<const std::string> args, std::string* usage);
// A value that does not parse, such as "yes" for a bool, fails the whole load with an error.
// Passing another lookup, as the tests do with a map, leaves the process environment out of it.
core::Result<Config> LoadConfig(::config::Lookup lookup = ::config::ProcessEnv());
// The configuration as JSON for the start-up log, secrets left out.
std::string RedactedJSON(const Config& c);

}  // namespace uploader::internal::config
