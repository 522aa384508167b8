#include "local-tarvocloud/model/site.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/model/site_fields.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "platform/json/json.h"

namespace local_tarvocloud::model {
namespace {

// The error's text, empty for none.
std::string Text(const core::Error& e) { return e ? e.Message() : ""; }

TEST(SiteChecks, NumbersMayOnlyGrow) {
  Site s;
  s.ArchiveDepth = 30;
  SiteCameraGroup g;
  g.CamerasCount = 4;
  g.PercentRecordsPerDay = 50;
  SiteCameraGroupStream st;
  st.FPS = 25;
  st.Bitrate = 2.5;
  SiteCameraGroupStream single;  // as the single-precision column gives 1.1 back
  single.Bitrate = static_cast<double>(1.1f);
  struct Case {
    std::string name;
    core::Error got;
    std::string want;
  };
  const Case cases[] = {
      {"depth same", s.CheckArchiveDepth(30), ""},
      {"depth deeper", s.CheckArchiveDepth(31), ""},
      {"depth shallower", s.CheckArchiveDepth(29),
       "param [archive_depth] with value [29] must be more that actual [30]"},
      {"cameras absent", g.CheckCamerasCount(std::nullopt), ""},
      {"cameras same", g.CheckCamerasCount(4), ""},
      {"cameras fewer", g.CheckCamerasCount(3), "param [cameras_count] with value [3] must be more that actual [4]"},
      {"cameras negative", g.CheckCamerasCount(-1),
       "param [cameras_count] with value [-1] must be more that actual [4]"},
      {"percent absent", g.CheckPercentRecordsPerDay(std::nullopt), ""},
      {"percent more", g.CheckPercentRecordsPerDay(100), ""},
      {"percent less", g.CheckPercentRecordsPerDay(49),
       "param [percent_records_per_day] with value [49] must be more that actual [50]"},
      {"fps absent", st.CheckFPS(std::nullopt), ""},
      {"fps same", st.CheckFPS(25), ""},
      {"fps less", st.CheckFPS(24), "param [fps] with value [24] must be more that actual [25]"},
      {"bitrate absent", st.CheckBitrate(std::nullopt), ""},
      {"bitrate same", st.CheckBitrate(2.5), ""},
      {"bitrate a little less", st.CheckBitrate(2.4999),
       "param [bitrate] with value [2.499900] must be more that actual [2.500000]"},
      {"bitrate same as stored", single.CheckBitrate(1.1), ""},
      {"bitrate below stored", single.CheckBitrate(1.0),
       "param [bitrate] with value [1.000000] must be more that actual [1.100000]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.got), c.want) << c.name;
}

TEST(SiteChecks, Resolution) {
  struct Case {
    std::string present;
    std::optional<std::string> requested;
    std::string want;  // empty: passes
  };
  const Case cases[] = {
      {"1280x720", std::nullopt, ""},
      {"1280x720", "1280x720", ""},
      {"1280x720", "1920X1080", ""},  // the separator in either case
      {"1280X720", "1920x1080", ""},
      {"1280x1080", "1920x720", "param [resolution] with value [1920x720] must be more that actual [1280x1080]"},
      {"1280x720", "640x1080", "param [resolution] with value [640x1080] must be more that actual [1280x720]"},
      {"1280x720", "1920", "param [resolution] with value [1920] is not of the form <width>x<height>"},
      {"1280x720", "1x2x3", "param [resolution] with value [1x2x3] is not of the form <width>x<height>"},
      {"1280x720", "wide x 1080", "strconv.Atoi: parsing \"wide \": invalid syntax"},
      {"1280x720", "1920x", "strconv.Atoi: parsing \"\": invalid syntax"},
      // A stored text that does not parse fails as well, rather than passing unchecked.
      {"", "1920x1080", "param [resolution] with value [] is not of the form <width>x<height>"},
  };
  for (const auto& c : cases) {
    SiteCameraGroupStream st;
    st.Resolution = c.present;
    EXPECT_EQ(Text(st.CheckResolution(c.requested)), c.want) << c.present << " <- " << c.requested.value_or("none");
  }
}

TEST(SiteChecks, CodecRanksMjpegOverH264OverH265) {
  struct Case {
    std::string present;
    std::optional<std::string> requested;
    bool fails;
  };
  const Case cases[] = {
      {"MJPEG", std::nullopt, false}, {"MJPEG", "MJPEG", false}, {"H265", "mjpeg", false}, {"MJPEG", "H264", true},
      {"MJPEG", "h264", true},        {"mjpeg", "H264", false},  {"H264", "H264", false},  {"H265", "H264", false},
      {"H264", "h265", true},         {"MJPEG", "H265", true},   {"H265", "H265", false},  {"MJPEG", "VP9", false},
  };
  for (const auto& c : cases) {
    SiteCameraGroupStream st;
    st.Codec = c.present;
    core::Error e = st.CheckCodec(c.requested);
    EXPECT_EQ(bool(e), c.fails) << c.present << " <- " << c.requested.value_or("none");
  }
  SiteCameraGroupStream st;
  st.Codec = "MJPEG";
  EXPECT_EQ(Text(st.CheckCodec("h264")), "param [codec] with value [h264] must be more that actual [MJPEG]");
}

TEST(SiteRecords, SiteJSONLeavesTheHistoryOut) {
  Site s;
  s.ID = 1;
  s.Status = "active";
  s.DomainID = 2;
  s.ArchiveDepth = 7;
  s.Name = "n";
  s.Contacts = "c";
  s.VMSNodeName = "node";
  s.CountCamerasWithLPR = 3;
  s.Created = core::Time::Date(2023, 5, 6, 7, 8, 9);
  s.HistoryTime = core::Time::Date(2024, 1, 1, 0, 0, 0);
  SiteCameraGroup g{.ID = 5, .SiteID = 1, .CamerasCount = 2, .PercentRecordsPerDay = 100};
  g.Streams = std::vector<SiteCameraGroupStream>{{.ID = 6,
                                                  .CameraGroupID = 5,
                                                  .Resolution = "1920x1080",
                                                  .FPS = 25,
                                                  .Codec = "H264",
                                                  .Bitrate = 2.5,
                                                  .Detectors = std::vector<std::string>{"face"}}};
  s.CameraGroups = std::vector<SiteCameraGroup>{g};
  const std::string want =
      R"({"id":1,"status":"active","domainId":2,"archiveDepth":7,"name":"n","description":null,"contacts":"c",)"
      R"("address":null,"errorKey":null,"errorDescription":null,"vmsNodeName":"node","countCamerasWithFace":0,)"
      R"("countCamerasWithTracker":0,"countCamerasWithConstRec":0,"countCamerasWithEmbeddedDetector":0,)"
      R"("countCamerasWithPeopleCounter":0,"countCamerasWithLpr":3,"cameraGroups":[{"id":5,"siteId":1,)"
      R"("camerasCount":2,"percentRecordsPerDay":100,"streams":[{"id":6,"cameraGroupId":5,"resolution":"1920x1080",)"
      R"("fps":25,"codec":"H264","bitrate":2.5,"detectors":["face"]}]}],"createTime":"2023-05-06T07:08:09Z",)"
      R"("objectsLimitExceededTime":null})";
  EXPECT_EQ(json::Marshal(s), want);
  Site back;
  ASSERT_FALSE(json::Unmarshal(want, back));
  EXPECT_FALSE(back.HistoryTime.has_value());
  ASSERT_TRUE(back.CameraGroups && back.CameraGroups->size() == 1);
  EXPECT_EQ((*(*back.CameraGroups)[0].Streams)[0].Codec, "H264");
  EXPECT_EQ(back.FullCamerasAmount(), 3);
  EXPECT_EQ(Site{}.FullCamerasAmount(), 0);
}

TEST(SiteRecords, ManagerStatusEventReadsItsSnakeCaseKeys) {
  VSSASManagerSiteNodeStatusEvent e;
  ASSERT_FALSE(json::Unmarshal(
      R"({"siteId":4,"event":"failed","error_key":"k","error_description":"d","currentSite":{"id":4,"status":"error"}})",
      e));
  EXPECT_EQ(e.SiteID, 4);
  EXPECT_EQ(e.Event, "failed");
  EXPECT_EQ(e.ErrorKey, "k");
  EXPECT_EQ(e.ErrorDescription, "d");
  ASSERT_TRUE(e.CurrentSite.has_value());
  EXPECT_EQ(e.CurrentSite->Status, "error");
}

TEST(NotificationRecords, DeviceAndTestParams) {
  DomainDeviceParams p;
  ASSERT_FALSE(json::Unmarshal(
      R"({"Body":{"os":"ios","deviceId":"tok","servername":"srv","userparam":"u","locale":"de","usp":"x",)"
      R"("serverId":3,"bundleId":"b","sandbox":1,"cloudId":"c"}})",
      p));
  EXPECT_EQ(p.Body.OS, "ios");
  EXPECT_EQ(p.Body.DeviceID, "tok");
  EXPECT_EQ(p.Body.ServerName, "srv");
  EXPECT_EQ(p.Body.UserParam, "u");
  EXPECT_EQ(p.Body.ServerID, 3);
  EXPECT_EQ(p.Body.Sandbox, 1);
  EXPECT_EQ(p.Body.CloudID, "c");

  TestNotificationParams t{"tok", true, 9, "T", "S", "B", 2};
  EXPECT_EQ(json::Marshal(t),
            R"({"DeviceToken":"tok","Sandbox":true,"ServerID":9,"Title":"T","Subtitle":"S","Body":"B","V":2})");
}

TEST(NotificationRecords, EventNotificationLeavesEmptyKeysOut) {
  EXPECT_EQ(json::Marshal(EventNotificationParams{}), R"({"recipients":null,"thread_id":null})");
  EventNotificationParams p;
  p.Body = "b";
  p.ContentAvailable = 1;
  p.Recipients = std::vector<std::string>{"a@b"};
  p.EventData = sharedutil::json::Object::Make();
  p.EventData.Put("camera", sharedutil::cast::Value(std::string("c1")));
  p.ThreadId = "t";
  EXPECT_EQ(json::Marshal(p),
            R"({"body":"b","content-available":1,"recipients":["a@b"],"eventData":{"camera":"c1"},"thread_id":"t"})");
  EventNotificationParams back;
  ASSERT_FALSE(json::Unmarshal(json::Marshal(p), back));
  EXPECT_EQ(back.EventData.GetFieldAsString("camera"), "c1");
  // A present but empty object is left out as well.
  EventNotificationParams empty_data;
  empty_data.EventData = sharedutil::json::Object::Make();
  EXPECT_EQ(json::Marshal(empty_data), R"({"recipients":null,"thread_id":null})");
}

TEST(NotificationRecords, AnalyticsEventBatches) {
  EventsVMS e;
  ASSERT_FALSE(json::Unmarshal(R"({"domain_id":12,"events":[{"type":"alert","data":{"camera":"c1"}},{}]})", e));
  EXPECT_EQ(e.DomainID, 12);
  ASSERT_TRUE(e.Events.has_value());
  ASSERT_EQ(e.Events->size(), 2u);
  EXPECT_EQ((*e.Events)[0].GetFieldAsString("type"), "alert");
  EXPECT_EQ((*e.Events)[0].GetFieldAsString("data.camera"), "c1");
  EXPECT_TRUE((*e.Events)[1].empty());
  EXPECT_EQ(json::Marshal(EventsVMS{}), R"({"domain_id":0,"events":null})");

  Events batch;
  ASSERT_FALSE(json::Unmarshal(R"({"events":[{"n":1}],"account_number":"acc"})", batch));
  EXPECT_EQ(batch.AccountNumber, "acc");
  EXPECT_EQ(batch.Events->at(0).GetFieldAsInt("n"), 1);
  EXPECT_EQ(json::Marshal(batch), R"({"events":[{"n":1}],"account_number":"acc"})");
}

TEST(QueueMessages, TunnelDeviceCreated) {
  EXPECT_EQ(json::Marshal(TunnelDeviceCreatedEvent{}), R"({"domainId":0,"desc":null})");
  EXPECT_EQ(json::Marshal(TunnelDeviceCreatedEvent{7, TunnelDeviceDescription{"acme", "c", "1"}}),
            R"({"domainId":7,"desc":{"brand":"acme","model":"c","firmware":"1"}})");
  ClassifierUserEvent c{std::string(kClassifierDeleteUser), 1, "u", 0, false, true};
  EXPECT_NE(json::Marshal(c).find(R"("type":"clDeleteUser")"), std::string::npos);
}

}  // namespace
}  // namespace local_tarvocloud::model
