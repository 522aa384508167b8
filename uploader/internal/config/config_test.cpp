/*
 * Loads configurations from in-memory maps, so that the results do not depend on the environment
 * the tests run in. The cases cover defaults, which variable wins, refused values, and the masking
 * of secrets in the JSON made for the log.
 */
#include "uploader/internal/config/config.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace uploader::internal::config {
namespace {

// For cases where loading should succeed. A failure is recorded with its message and an unloaded
// Config is returned, so the caller's checks still run instead of reading a missing result.
Config Load(std::map<std::string, std::string> env) {
  auto c = LoadConfig(::config::MapEnv(std::move(env)));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? *c : Config{};
}

TEST(Config, DefaultsAndLookUpOrder) {
  Config c = Load({});
  EXPECT_EQ(c.LogLevel, "debug");
  EXPECT_EQ(c.StorageType, "aws");
  EXPECT_EQ(c.LocalStorageDir, ".");
  EXPECT_EQ(c.PartialFilesTTLHours, 24);
  EXPECT_EQ(c.NatsThumbsQueue, "thumbnails");
  EXPECT_EQ(c.NatsThumbsGroup, "thumbnailers");
  EXPECT_TRUE(c.NatsThumbsGroupDurable);
  EXPECT_EQ(c.AuthorizerType, "default");
  EXPECT_EQ(c.MediaThumbnailWidth, 400);

  // The UPLOADER_ prefix is put before the table's name, which already has one, and that doubled
  // name is looked up first: 48 beats 12.
  c = Load({{"UPLOADER_UPLOADER_PARTIAL_FILES_TTL_HOURS", "48"}, {"UPLOADER_PARTIAL_FILES_TTL_HOURS", "12"}});
  EXPECT_EQ(c.PartialFilesTTLHours, 48);
  // A leading zero makes the number octal, so "010" is 8, not 10.
  EXPECT_EQ(Load({{"UPLOADER_PARTIAL_FILES_TTL_HOURS", "010"}}).PartialFilesTTLHours, 8);
  EXPECT_EQ(Load({{"UPLOADER_HOSTNAME", "a"}, {"HOSTNAME", "b"}}).HostName, "a");
  EXPECT_EQ(Load({{"HOSTNAME", "b"}}).HostName, "b");
  EXPECT_EQ(Load({{"UPLOADER_LOG_LEVEL", ""}}).LogLevel, "");
  EXPECT_TRUE(Load({{"UPLOADER_ISTEST", "true"}}).IsTest);
  EXPECT_FALSE(Load({{"ISTEST", "true"}}).IsTest);
  EXPECT_EQ(Load({{"UPLOADER_BUILDNUMBER", "7"}}).Version.BuildNumber, "7");
}

TEST(Config, BadValuesNameTheVariable) {
  auto c = LoadConfig(::config::MapEnv({{"UPLOADER_PARTIAL_FILES_TTL_HOURS", ""}}));
  ASSERT_FALSE(c.ok());
  // Searched without its prefix, so the check holds whichever of the looked-up names the message
  // gives.
  EXPECT_NE(c.error().Message().find("PARTIAL_FILES_TTL_HOURS"), std::string::npos);
  EXPECT_FALSE(LoadConfig(::config::MapEnv({{"UPLOADER_MINIO_SECURED", "yes"}})).ok());
}

TEST(Config, RedactsSecrets) {
  Config c = Load({{"UPLOADER_MINIO_SECRET_KEY", "s3cr3t"},
                   {"UPLOADER_MINIO_ACCESS_KEY", "AKIAX"},
                   {"UPLOADER_REQUESTS_SIGN_SECRET", "signme"},
                   {"UPLOADER_DB_URL", "postgres://u:pw123@h/db"}});
  std::string j = RedactedJSON(c);
  for (const char* s : {"s3cr3t", "AKIAX", "signme", "pw123"}) EXPECT_EQ(j.find(s), std::string::npos) << s;
  // Only the password is masked; the scheme and user stay readable.
  EXPECT_NE(j.find("postgres://u:"), std::string::npos);
}

// A quoted value is masked up to its closing quote, past the escaped one inside, and mypassword
// stays because the whole key must match.
TEST(Config, RedactsDatabasePasswordsInEveryForm) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"postgres://u:pw123@h:5432/db?sslmode=disable", "postgres://u:xxxxx@h:5432/db?sslmode=disable"},
      {"postgres://u@h/db?password=pw123&sslmode=disable", "postgres://u@h/db?password=xxxxx&sslmode=disable"},
      {"host=h user=u password=pw123 dbname=db", "host=h user=u password=xxxxx dbname=db"},
      {"password = pw123 host=h", "password = xxxxx host=h"},
      {"host=h password='pw 1\\'23' dbname=db", "host=h password=xxxxx dbname=db"},
      {"host=h mypassword=keep dbname=db", "host=h mypassword=keep dbname=db"},
      {"host=h dbname=db", "host=h dbname=db"},
  };
  for (const auto& c : cases) {
    Config cfg = Load({{"UPLOADER_DB_URL", c.url}});
    std::string j = RedactedJSON(cfg);
    // The wanted text is marshalled too, so that both sides carry the same JSON escaping.
    EXPECT_NE(j.find("\"DBURL\":" + json::Marshal(c.want)), std::string::npos) << c.url << " -> " << j;
  }
}

}  // namespace
}  // namespace uploader::internal::config
