/*
 * Pins down the exact texts and payload edges that devices receive. The text tests run tables of
 * cases, each naming a locale, an input and the full expected string, including the fallbacks for
 * unset and unknown locales. The last test feeds one device through the payload builders and
 * changes it step by step, so its checks depend on their order. Log output goes to memory, where a
 * test can search it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local-tarvocloud/service/notification/internal.h"
#include "platform/log/log.h"
#include "sharedutil/json/object.h"

namespace local_tarvocloud::service::notification {
namespace {

using ::testing::HasSubstr;

// Sets just the two fields the text functions read; the tests add the rest when a builder needs
// it.
model::UserDevice Device(std::optional<std::string> locale, std::optional<std::string> tz = std::nullopt) {
  model::UserDevice d;
  d.Locale = std::move(locale);
  d.Timezone = std::move(tz);
  return d;
}

// A logger writing JSON lines to memory. The sink is shared between this struct and the logger's
// options, so what was logged can still be read through sink.
struct Logs {
  std::shared_ptr<logging::MemorySink> sink = std::make_shared<logging::MemorySink>();
  logging::Logger log;
  Logs() {
    logging::Options o;
    // The lowest level in use here, so that the warnings and errors the tests look for are not
    // filtered out.
    o.level = logging::Level::kDebug;
    o.outputs.push_back({sink, logging::NewJSONFormatter()});
    log = logging::Logger(o);
  }
};

// Covers both spellings of a type, camel case and underscored, plus the ways to reach English: a
// null text built from the key, an unset locale and the unknown "de". "myDetectorEvent" has no
// entry and must come back untouched.
TEST(Texts, DetectorEventTypesByLocale) {
  struct Case {
    std::optional<std::string> locale;
    std::string type, want;
  } cases[] = {
      {"zh", "line", "Line touch"},
      {"zh", "alert", "报警"},
      {"ru", "motionDetected", "Обнаружено движение"},
      {"en", "motion_detected", "Motion detected"},
      {"en", "apearanceInZone", "Appearance in zone"},
      {"en", "qualityDegraded", "Quality degraded"},
      {std::nullopt, "listed_lpr_detected", "Known car number detected"},
      {"de", "smokeDetected", "Smoke detected"},
      {"en", "myDetectorEvent", "myDetectorEvent"},
  };
  for (const auto& c : cases) {
    Logs l;
    EXPECT_EQ(localizeEventType(l.log, Device(c.locale), c.type), c.want) << c.type;
  }
  // A fresh sink, so the matches below can only come from this one call. An unknown locale with an
  // unknown type takes both fallbacks: the warning about the locale and the error that carries the
  // underscored key.
  Logs l;
  localizeEventType(l.log, Device("de"), "myDetectorEvent");
  EXPECT_THAT(l.sink->Text(), HasSubstr("No event type map for such locale, default locale is used"));
  EXPECT_THAT(l.sink->Text(), HasSubstr(R"("underscoredEventType":"my_detector_event")"));
}

// The name before ": " must survive translation, and a third part must vanish. "Something" has no
// entry, so it shows that an unmatched subtitle is returned as it came.
TEST(Texts, ConnectionSubtitles) {
  struct Case {
    std::optional<std::string> locale;
    std::string subtitle, want;
  } cases[] = {
      {"ru", "N1: TheConnectionIsEstablished", "N1: соединение установлено"},
      {"en", "TheConnectionIsLost", "the connection is lost"},
      {"zh", "TheConnectionIsLost", "断开"},
      {"en", "N1: TheConnectionIsLost: extra", "N1: the connection is lost"},
      {"de", "TheConnectionIsLost", "TheConnectionIsLost"},
      {std::nullopt, "Something", "Something"},
  };
  for (const auto& c : cases) {
    Logs l;
    EXPECT_EQ(localizeEventSubtitle(l.log, Device(c.locale), c.subtitle), c.want) << c.subtitle;
  }
}

// All cases start from the same instant, 10:20:30 UTC, so the differences come from zone and
// locale alone: 13:20:30 in Moscow, 18:20:30 in Shanghai. The named zones must be present in the
// time zone data of the machine that runs the test. The last case lacks the fraction, fails to
// parse and comes back raw with " UTC".
TEST(Texts, LocalTimeInTheDevicesZoneAndLanguage) {
  struct Case {
    std::optional<std::string> locale, tz;
    std::string ts, want;
  } cases[] = {
      {"en", "Europe/Moscow", "20240501T102030.000000", "Wed, 01 May 2024 13:20:30 MSK"},
      {"ru", "Europe/Moscow", "20240501T102030.000000", "Ср, 01 мая 2024 13:20:30 MSK"},
      {"zh", "Asia/Shanghai", "20240501T102030.000000", "星期三, 2024 五月 01 18:20:30 CST"},
      {"en", "Nowhere/Special", "20240501T102030.000000", "Wed, 01 May 2024 10:20:30 UTC"},
      {"en", std::nullopt, "20240501T102030.000000", "Wed, 01 May 2024 10:20:30 UTC"},
      {"en", "Europe/Moscow", "20240501T102030", "20240501T102030 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(getLocalTimeInUserLanguage(Device(c.locale, c.tz), c.ts), c.want) << c.ts;
}

// The third case matters most: "fr" settles the result, and the supported "ru" behind it is not
// tried.
TEST(Texts, LocalesAndCompactTimes) {
  EXPECT_EQ(defineLocale({"zh", "ru"}), "zh");
  EXPECT_EQ(defineLocale({"", "ru"}), "ru");
  EXPECT_EQ(defineLocale({"fr", "ru"}), "en");
  EXPECT_EQ(defineLocale({"RU"}), "en");
  EXPECT_EQ(defineLocale({"", ""}), "en");
  // 123456789 nanoseconds must give 123456, which rules out rounding up to 123457.
  EXPECT_EQ(CompactTimestamp(core::Time::Date(2024, 5, 1, 10, 20, 30, 123456789)), "20240501T102030.123456");
  EXPECT_EQ(CompactTimestamp(core::Time::Date(2024, 5, 1, 10, 20, 30, 0, 3 * 3600)), "20240501T102030.000000")
      << "in the time's own offset";
}

TEST(Builders, EdgesOfThePayloads) {
  Logs l;
  Builders b{l.log, core::SystemClock(), "r1", "https://web.example"};
  model::UserDevice d = Device("en");
  d.ID = 3;
  d.DeviceToken = "tok";
  d.MobileAppServerID = "42";

  model::DomainEvent ev;
  ev.Type = "alert";
  ev.Timestamp = core::Time::Date(2024, 5, 1, 10, 20, 30);
  auto fcm = b.createFCMDomainNotification(d, ev);
  // Stops the test before the pointer is used, should the builder return nothing.
  ASSERT_TRUE(fcm);
  EXPECT_THAT(fcm->Payload, HasSubstr(R"("serverId":null)")) << "a device without a domain";

  // No title and no body, only a category: this must become a background push with priority 5, and
  // its "aps" object may hold nothing but the category.
  model::EventNotificationParams quiet;
  quiet.Category = "configurationUpdate";
  quiet.EventData = sharedutil::json::Object::Make();
  auto apns = b.createAPNSNotification(d, quiet);
  ASSERT_TRUE(apns.ok()) << apns.error().Message();
  EXPECT_EQ(apns->PushType, "background");
  EXPECT_EQ(apns->Priority, 5);
  EXPECT_EQ(apns->DomainEventType, "none");
  EXPECT_EQ(apns->Payload, R"({"aps":{"category":"configurationUpdate"}})");
  auto android = b.createFCMNotification(d, quiet);
  ASSERT_TRUE(android.ok());
  EXPECT_THAT(android->Payload, ::testing::Not(HasSubstr("categoryTemplate")));
  // Checked after both builders have run on the same parameters, so it would catch either of them
  // writing into the shared event data.
  EXPECT_TRUE(quiet.EventData.empty()) << "the caller's event data is left as it was";

  // Tried while the device is still not snoozed, so that the template is the only thing that can
  // fail.
  model::EventNotificationParams broken;
  broken.Title = "{{.serverName";
  EXPECT_FALSE(b.createAPNSNotification(d, broken).ok()) << "a template without its closing braces";
  // Set this late on purpose of order: from here on a build needs an event time to compare with
  // the snooze, and the checks above pass none.
  d.SnoozeUntil = core::Time::Date(2024, 5, 1, 12, 0, 0);
  model::EventNotificationParams no_time;
  no_time.Body = "b";
  EXPECT_FALSE(b.createAPNSNotification(d, no_time).ok()) << "a snoozed device needs the event's time";
}

}  // namespace
}  // namespace local_tarvocloud::service::notification
