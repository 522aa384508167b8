// tarvodata carries the older revision of four events files; this binary links
// only that revision, as tarvodata does.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "bl/registry/codec.h"
#include "bl/registry/registry.h"
#include "tarvosoft/bl/events/EventHistory.pb.h"
#include "tarvosoft/bl/events/Events.pb.h"
#include "tarvosoft/bl/events/Notification.pb.h"

namespace {

namespace pb = google::protobuf;
namespace ev = tarvosoft::bl::events;

// Checks that the events files linked into this binary are the older revision, and that the
// registry holds just the program's own set. The suite fills the registry through bl::RegisterAll
// before its tests run, and the tests then read two views of the same data: protobuf's generated
// pool, which knows what was linked, and bl::Registered(), which knows what was registered.
// Counts, absent names and field numbers pin the revision. The last test sends messages through
// Encode and Decode to show how this revision treats data of the newer one.
const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

class OlderRevision : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, not before each, so a test can read bl::Registered()
  // without registering anything itself.
  static void SetUpTestSuite() { bl::RegisterAll(); }
};

TEST_F(OlderRevision, RegistersExactlyItsOwnSet) {
  const auto& reg = bl::Registered();
  // OwnFiles() is a vector, so the order of the files is compared as well as the set.
  EXPECT_EQ(reg.Files(), bl::OwnFiles());
  std::string why;
  EXPECT_TRUE(bl::OwnSetOnly(&why)) << why;
  const std::vector<std::string> events = {
      "tarvosoft/bl/events/EventHistory.proto", "tarvosoft/bl/events/Events.Internal.proto",
      "tarvosoft/bl/events/Events.proto", "tarvosoft/bl/events/Notification.proto"};
  std::vector<std::string> got;
  for (const auto& f : reg.Files()) {
    // With start position 0, rfind can match only at the front, so this is a prefix test and does
    // not search the rest of the path.
    if (f.rfind("tarvosoft/bl/events/", 0) == 0) got.push_back(f);
  }
  // Byte order puts Events.Internal.proto before Events.proto, because 'I' sorts before 'p'.
  EXPECT_EQ(got, events);
  for (const char* absent :
       {"tarvosoft/bl/events/EventGroups.proto", "tarvosoft/bl/realtimeRecognizer/RealtimeRecognizer.proto",
        "tarvosoft/bl/logic/LogicService.proto", "tarvosoft/bl/config/ConfigurationService.proto"}) {
    // A null result means the file was not linked. The registry is asked separately below, since a
    // file could be missing from one view and present in the other.
    EXPECT_EQ(Pool()->FindFileByName(absent), nullptr) << absent;
    EXPECT_FALSE(reg.HasFile(absent)) << absent;
  }
  // No lookup of descriptors by name in this program.
  EXPECT_FALSE(reg.HasDescriptor("tarvosoft.bl.events.EEventType"));
  // Nested messages are registered under their dotted name, unlike nested enums, whose keys join
  // the message and the enum with an underscore.
  EXPECT_TRUE(reg.HasMessageType("tarvosoft.bl.events.DetectorEvent.Details"));
}

// Counts a message and everything nested in it by recursion. Map entries are added to maps instead
// of the result, so a message with one map field and one plain nested message returns 2 and raises
// maps by 1. The caller must zero maps, as it is only ever increased.
int CountMessages(const pb::Descriptor* m, int& maps) {
  // Protobuf represents each map field by a synthetic nested message carrying this option; without
  // the check it would be counted as a declared message.
  if (m->options().map_entry()) {
    maps++;
    return 0;
  }
  int n = 1;
  for (int i = 0; i < m->nested_type_count(); ++i) n += CountMessages(m->nested_type(i), maps);
  return n;
}

TEST_F(OlderRevision, EventsFileDiffers) {
  const auto* fd = Pool()->FindFileByName("tarvosoft/bl/events/Events.proto");
  ASSERT_NE(fd, nullptr);
  EXPECT_EQ(fd->message_type_count(), 42);
  EXPECT_EQ(fd->enum_type_count(), 2);
  int maps = 0, messages = 0;
  // Of the 58 messages, 42 are the top-level ones counted above, so 16 are nested; the 2 map
  // entries come on top of that.
  for (int i = 0; i < fd->message_type_count(); ++i) messages += CountMessages(fd->message_type(i), maps);
  EXPECT_EQ(messages, 58);
  EXPECT_EQ(maps, 2);
  for (const char* gone :
       {"tarvosoft.bl.events.VideowallChangeEvent", "tarvosoft.bl.events.MaskEvent", "tarvosoft.bl.events.SystemError",
        "tarvosoft.bl.events.DiganosticAlertEvent", "tarvosoft.bl.events.DiganosticActionEvent",
        "tarvosoft.bl.events.DiagnosticEvent", "tarvosoft.bl.events.DetectorEvent.ListedItemDetectedInfo.ListInfo"}) {
    EXPECT_EQ(Pool()->FindMessageTypeByName(gone), nullptr) << gone;
  }
  EXPECT_EQ(Pool()->FindEnumTypeByName("tarvosoft.bl.events.EAlertPriority"), nullptr);
  const auto& reg = bl::Registered();
  const auto* et = reg.EnumTable("tarvosoft.bl.events.EEventType");
  ASSERT_NE(et, nullptr);
  // The table is keyed by value name, so this counts names. OwnSetOnly in the schema relies on the
  // same boundary: number 38 exists and 39 does not.
  EXPECT_EQ(et->size(), 39u);
  EXPECT_EQ(et->count("ET_VideowallControlDataEvent"), 1u);
  EXPECT_EQ(et->count("ET_VideowallChangeEvent"), 0u);
  const auto* dg = reg.EnumTable("tarvosoft.bl.events.EDetectorsGroup");
  ASSERT_NE(dg, nullptr);
  EXPECT_EQ(dg->count("DG_FACE_EVASION_DETECTOR"), 0u);
  EXPECT_EQ(dg->at("DG_NO_DETECTOR"), 1000);
  EXPECT_EQ(reg.EnumTable("tarvosoft.bl.events.AuditEvent_EAuditEventType")->count("AE_COUNTER_ADD"), 0u);
  EXPECT_EQ(reg.EnumTable("tarvosoft.bl.events.CounterEvent_EReason")->count("ER_Shutdown"), 0u);
  // An enum that is not registered has no table at all: the lookup gives null, not an empty table.
  EXPECT_EQ(reg.EnumTable("tarvosoft.bl.events.Bookmark_EAccess"), nullptr);
  // A number without a name comes back as its decimal digits.
  EXPECT_EQ(bl::EnumValueName("tarvosoft.bl.events.EEventType", 39), "39");

  EXPECT_EQ(ev::DetectorEvent::AutoRecognitionResult::descriptor()->field_count(), 4);
  const auto* li = ev::DetectorEvent::ListedItemDetectedInfo::descriptor();
  std::vector<int> numbers;
  for (int i = 0; i < li->field_count(); ++i) numbers.push_back(li->field(i)->number());
  // field(i) follows declaration order, so this pins the order in the .proto file too. The gap at
  // 5 to 7 is the reserved numbers checked below, and 10 is the field that RoundTrips treats as
  // unknown.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 8, 9, 21, 22, 23}));
  EXPECT_EQ(li->nested_type_count(), 0);
  EXPECT_EQ(li->enum_type_count(), 0);
  pb::DescriptorProto proto;
  li->CopyTo(&proto);
  ASSERT_EQ(proto.reserved_range_size(), 3);  // three single numbers, not one range
  for (int i = 0; i < 3; ++i) {
    // The end of a message's reserved range is exclusive, so the single number 5 is stored as
    // start 5 and end 6.
    EXPECT_EQ(proto.reserved_range(i).start(), 5 + i);
    EXPECT_EQ(proto.reserved_range(i).end(), 6 + i);
  }
  const auto* cc = ev::CameraChangedEvent::descriptor();
  ASSERT_NE(cc->FindFieldByNumber(2), nullptr);
  EXPECT_EQ(cc->FindFieldByNumber(2)->name(), "version");
  // field(1) goes by position and FindFieldByNumber(2) by number; both must lead to the same
  // field.
  EXPECT_EQ(cc->field(1)->name(), "version");
  EXPECT_EQ(cc->reserved_range_count(), 0);
  EXPECT_EQ(cc->reserved_name_count(), 0);
  EXPECT_EQ(ev::Bookmark::descriptor()->FindFieldByNumber(5), nullptr);
  EXPECT_EQ(ev::Alert::descriptor()->FindFieldByNumber(24), nullptr);
  EXPECT_EQ(ev::Alert::descriptor()->FindFieldByNumber(25), nullptr);
}

TEST_F(OlderRevision, NotificationAndHistoryDiffer) {
  const auto* n = Pool()->FindFileByName("tarvosoft/bl/events/Notification.proto");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->message_type_count(), 13);
  ASSERT_EQ(n->service_count(), 1);
  EXPECT_EQ(n->service(0)->method_count(), 3);
  EXPECT_EQ(n->service(0)->FindMethodByName("PushDiagnosticEvents"), nullptr);
  EXPECT_EQ(ev::ReadEventsRequest::descriptor()->FindFieldByNumber(7), nullptr);
  const auto* h = Pool()->FindFileByName("tarvosoft/bl/events/EventHistory.proto");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->message_type_count(), 34);
  EXPECT_EQ(h->service(0)->method_count(), 11);
  const auto* in = Pool()->FindFileByName("tarvosoft/bl/events/Events.Internal.proto");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->message_type_count(), 1);
}

// Compares the enum entries that lie between the entry of Events.Internal.proto and the next file
// entry. The expected list has the two top-level enums first and then the nested ones, and its
// order matters.
TEST_F(OlderRevision, EnumKeysInRegistrationOrder) {
  std::vector<std::string> keys;
  bool in_events = false;
  for (const auto& e : bl::Registered().Entries()) {
    if (e.kind == bl::EntryKind::kEnum && in_events) keys.push_back(e.key);
    // Every file entry sets the flag anew, so the next one after Events.Internal.proto ends the
    // collection.
    if (e.kind == bl::EntryKind::kFile) in_events = e.key == "tarvosoft/bl/events/Events.Internal.proto";
  }
  const std::string p = "tarvosoft.bl.events.";
  std::vector<std::string> want;
  for (const char* k : {"EEventType",
                        "EDetectorsGroup",
                        "AuditEvent_EAuditEventType",
                        "DetectorEvent_AlertState",
                        "DetectorEvent_FaceRecognitionResult_EGender",
                        "DetectorEvent_FaceRecognitionResult_EEvasionType",
                        "DetectorEvent_ListedObjectDetectedInfo_EObjType",
                        "DetectorEvent_MoveInZoneInfo_EObjectClass",
                        "StorageVolumeHealth_ESWHealthState",
                        "NotificationExternal_ENEType",
                        "StorageRecordState_ESRSwitch",
                        "StateControlStateChangeEvent_SCSwitch",
                        "StateControlStateChangeEvent_EMediaImplementor",
                        "CameraChangedEvent_ChangeAction",
                        "IpDeviceStateChangedEvent_ExtraFlag",
                        "IpDeviceStateChangedEvent_State",
                        "MacroEvent_EMacroInitiatorType",
                        "MacroEvent_ERuleActionType",
                        "MacroEvent_EActionExecutionPhase",
                        "CameraArmStateEvent_ECameraArmState",
                        "CounterEvent_EReason",
                        "PTZEvent_Reason",
                        "AlertState_EState",
                        "AlertState_ESeverity",
                        "AlertState_EReviewerType",
                        "Alert_EInitiatorType",
                        "VolumeHealthEvent_State",
                        "ArchiveReplicationProgressEvent_State",
                        "LayoutsChangedEvent_ChangeAction",
                        "CloudConfigurationChangedEvent_ChangeAction",
                        "MapsChangedEvent_ChangeAction",
                        "HostStatus_ESystemIntegrityState",
                        "HostStatus_EHostState",
                        "AxisState_EAxisType",
                        "ReplicationStateEvent_State",
                        "ReplicationProgressEvent_State",
                        "WEXLEvent_Phase",
                        "TextEvent_EEntirety",
                        "IntegrityEvent_EState",
                        "IntegrityEvent_EManifestState",
                        "HidEvent_EHidEventState"}) {
    want.push_back(p + k);
  }
  EXPECT_EQ(keys, want);
}

TEST_F(OlderRevision, RoundTrips) {
  ev::CameraChangedEvent c;
  c.set_id("cam");
  c.set_version("7");
  std::string buf;
  // Encode and Decode report success as a null error.
  ASSERT_EQ(bl::Encode(c, buf), nullptr);
  ev::CameraChangedEvent back;
  ASSERT_EQ(bl::Decode(buf, back), nullptr);
  EXPECT_EQ(back.version(), "7");
  // The newer revision's lists_info (field 10) is unknown data here, kept and written back.
  const std::string newer("\x0A\x01L\x52\x02\x0A\x00", 7);
  // The explicit length 7 keeps the final zero byte, which a plain C string would lose. The input
  // is field 1 with "L", then field 10 (tag 0x52 is 10 * 8 + 2) with two bytes of content.
  ev::DetectorEvent::ListedItemDetectedInfo li;
  ASSERT_EQ(bl::Decode(newer, li), nullptr);
  EXPECT_EQ(li.list_id(), "L");
  std::string again;
  ASSERT_EQ(bl::Encode(li, again), nullptr);
  // Byte equality works because the unknown field is written after the known one, which is also
  // its place in the input.
  EXPECT_EQ(again, newer);
  // An unknown field has no name, so the text shows its number, and its content is shown as a
  // nested message.
  EXPECT_EQ(bl::TextForm(li), "list_id: \"L\" 10 { 1: \"\" }");
}

}  // namespace
