/*
 * Checks the linked schema against an embedded text fixture and against facts written into the
 * tests, then exercises the registry lookups and the codec on generated messages. Expected parses
 * the fixture once into groups of lines, Describe builds the same groups from descriptors, and the
 * comparison is textual, so both sides must format their lines alike. The suite calls RegisterAll
 * before its first test, which the tests that read Registered need. The pool, the registry and the
 * parsed fixture are shared and only read, so the tests do not depend on their order.
 */
#include <fmt/format.h>
#include <google/api/annotations.pb.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <sstream>

#include "bl/registry/codec.h"
#include "bl/registry/registry.h"
#include "platform/core/asset.h"
#include "platform/core/core.h"
#include "tarvosoft/bl/auth/Authentication.pb.h"
#include "tarvosoft/bl/events/Events.pb.h"
#include "tarvosoft/bl/events/Notification.pb.h"
#include "tarvosoft/bl/logic/LogicService.pb.h"
#include "tarvosoft/bl/security/SecurityService.pb.h"

namespace bl_schema_fixture {
core::AssetDir Files();
}

namespace {

namespace pb = google::protobuf;
namespace ev = tarvosoft::bl::events;
namespace auth = tarvosoft::bl::auth;

const pb::DescriptorPool* Pool() { return pb::DescriptorPool::generated_pool(); }

// Empty lines are dropped because Expected takes the first word of each line it gets.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The prefix keeps the kinds apart, so a field that changed from a message to an enum would differ
// even if the type name stayed. Map keys and values go through here too.
std::string TypeOf(const pb::FieldDescriptor* f) {
  if (f->enum_type() != nullptr) return "enum:" + f->enum_type()->full_name();
  if (f->message_type() != nullptr) return "message:" + f->message_type()->full_name();
  return f->type_name();
}

// A map field is really a repeated field of a generated entry message. It is written by its key
// and value types, for example map<string,string> for AuditEvent.specified_parameters or
// map<int32,message:tarvosoft.bl.ptz.Limits> for the limits of TelemetryCapabilities, because
// DescribeMessage leaves the entries out.
std::string FieldType(const pb::FieldDescriptor* f) {
  if (f->is_map())
    return "map<" + TypeOf(f->message_type()->map_key()) + "," + TypeOf(f->message_type()->map_value()) + ">";
  return TypeOf(f);
}

// The schema as the fixture writes it, grouped so that order matters where the
// tables fix it (fields, values, methods) and not where they do not (which
// messages a file holds).
using Groups = std::map<std::string, std::vector<std::string>>;

void DescribeMessage(const pb::Descriptor* m, Groups& g) {
  if (m->options().map_entry()) return;
  g["messages " + m->file()->name()].push_back(m->full_name());
  // Indexing creates the group even when the message has no fields, as Expected does for its
  // message lines. The reference stays good through later insertions, since std::map does not move
  // its elements.
  auto& fields = g["fields " + m->full_name()];
  for (int i = 0; i < m->field_count(); ++i) {
    const auto* f = m->field(i);
    // Words and spaces must match the fixture line exactly. The subject of Event, for instance,
    // becomes: field tarvosoft.bl.events.Event 2 subject optional string. Singular fields are
    // written as optional whether or not they track presence, and map fields count as repeated.
    std::string line = "field " + m->full_name() + " " + std::to_string(f->number()) + " " + f->name() + " " +
                       (f->is_repeated() ? "repeated" : "optional") + " " + FieldType(f);
    // real_containing_oneof is null for the synthetic oneof behind a proto3 optional field, so
    // only declared oneofs add the suffix.
    if (f->real_containing_oneof() != nullptr) line += " oneof=" + f->real_containing_oneof()->name();
    fields.push_back(line);
  }
  for (int i = 0; i < m->enum_type_count(); ++i) {
    const auto* e = m->enum_type(i);
    g["enums " + m->file()->name()].push_back(e->full_name());
    // Grouped by the enum's full name, so that enums with the same short name, such as the two
    // called EGender in DetectorEvent, do not mix.
    for (int v = 0; v < e->value_count(); ++v) {
      g["values " + e->full_name()].push_back("value " + e->full_name() + " " + std::to_string(e->value(v)->number()) +
                                              " " + e->value(v)->name());
    }
  }
  for (int i = 0; i < m->nested_type_count(); ++i) DescribeMessage(m->nested_type(i), g);
}

// Builds one line per method: service, name, request, response, client and server streaming as 1
// or 0, then verb, path and body of the HTTP rule. A dash stands for a missing part and keeps the
// columns in place for a method without a rule.
std::string MethodLine(const pb::MethodDescriptor* m) {
  std::string verb = "-", path = "-", body = "-";
  if (m->options().HasExtension(google::api::http)) {
    const auto& r = m->options().GetExtension(google::api::http);
    switch (r.pattern_case()) {
      case google::api::HttpRule::kGet:
        verb = "GET", path = r.get();
        break;
      case google::api::HttpRule::kPut:
        verb = "PUT", path = r.put();
        break;
      case google::api::HttpRule::kPost:
        verb = "POST", path = r.post();
        break;
      case google::api::HttpRule::kDelete:
        verb = "DELETE", path = r.delete_();
        break;
      case google::api::HttpRule::kPatch:
        verb = "PATCH", path = r.patch();
        break;
      default:
        verb = "OTHER";
    }
    if (!r.body().empty()) body = r.body();
    // The line has room for a single binding, so further ones would go unseen without this check.
    EXPECT_EQ(r.additional_bindings_size(), 0) << m->full_name();
  }
  return "method " + m->service()->full_name() + " " + m->name() + " " + m->input_type()->full_name() + " " +
         m->output_type()->full_name() + " " + (m->client_streaming() ? "1" : "0") + " " +
         (m->server_streaming() ? "1" : "0") + " " + verb + " " + path + " " + body;
}

// Uses the same group keys as Expected. An enum at file level is written just as DescribeMessage
// writes a nested one, so the groups do not tell where an enum is declared; DescriptorIndexPaths
// covers that for the enums it lists.
Groups Describe(const pb::FileDescriptor* fd) {
  Groups g;
  g["files"].push_back("file " + fd->name() + " " + fd->package());
  for (int i = 0; i < fd->enum_type_count(); ++i) {
    const auto* e = fd->enum_type(i);
    g["enums " + fd->name()].push_back(e->full_name());
    for (int v = 0; v < e->value_count(); ++v) {
      g["values " + e->full_name()].push_back("value " + e->full_name() + " " + std::to_string(e->value(v)->number()) +
                                              " " + e->value(v)->name());
    }
  }
  for (int i = 0; i < fd->message_type_count(); ++i) DescribeMessage(fd->message_type(i), g);
  for (int i = 0; i < fd->service_count(); ++i) {
    const auto* s = fd->service(i);
    g["services " + fd->name()].push_back(s->full_name());
    for (int k = 0; k < s->method_count(); ++k) g["methods " + s->full_name()].push_back(MethodLine(s->method(k)));
  }
  return g;
}

// groups holds the lines under the keys Describe uses, files keeps the paths in fixture order, and
// each element of orders is one sequence of registration keys.
struct Fixture {
  Groups groups;
  std::vector<std::string> files;
  std::vector<std::vector<std::string>> orders;
};

// Reads the fixture on the first call and returns the same object afterwards. The parser carries
// one piece of state, the path from the last file line: message, enum and service lines are filed
// under it, so their file line has to come first. Field, value and method lines are kept whole and
// grouped by their second word, the full name of the owner. Lines with any other leading word are
// ignored.
const Fixture& Expected() {
  static const Fixture fx = [] {
    Fixture f;
    auto text = bl_schema_fixture::Files().Find("schema_fixture.txt");
    if (!text) core::Panic("fixture not embedded");
    std::string file;
    for (const auto& line : Lines(*text)) {
      auto w = Words(line);
      if (w[0] == "file") {
        file = w[1];
        f.files.push_back(file);
        f.groups["files"].push_back(line);
      } else if (w[0] == "message") {
        f.groups["messages " + file].push_back(w[1]);
        // Creates an empty group for a message without fields, to mirror DescribeMessage.
        f.groups["fields " + w[1]];
      } else if (w[0] == "field") {
        f.groups["fields " + w[1]].push_back(line);
      } else if (w[0] == "enum") {
        f.groups["enums " + file].push_back(w[1]);
      } else if (w[0] == "value") {
        f.groups["values " + w[1]].push_back(line);
      } else if (w[0] == "service") {
        f.groups["services " + file].push_back(w[1]);
      } else if (w[0] == "method") {
        f.groups["methods " + w[1]].push_back(line);
      } else if (w[0] == "order") {
        f.orders.emplace_back(w.begin() + 1, w.end());
      }
    }
    return f;
  }();
  return fx;
}

class Schema : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The generated pool would answer without it, but
  // the registry would still be empty.
  static void SetUpTestSuite() { bl::RegisterAll(); }
};

// Gathers the groups of all fixture files before comparing, so that an extra, missing or changed
// line on either side fails under the key of its group.
TEST_F(Schema, EveryFileMatchesTheTables) {
  const auto& fx = Expected();
  // Guards against a fixture that was cut short: the loop below follows its file list, so files
  // missing there would not be compared at all.
  ASSERT_EQ(fx.files.size(), 26u);
  Groups actual;
  for (const auto& path : fx.files) {
    const auto* fd = Pool()->FindFileByName(path);
    ASSERT_NE(fd, nullptr) << path;
    for (auto& [k, v] : Describe(fd)) {
      auto& dst = actual[k];
      dst.insert(dst.end(), v.begin(), v.end());
    }
  }
  std::set<std::string> keys;
  // Both key sets are needed: walking only the fixture's keys would miss a group that exists only
  // in the compiled schema.
  for (const auto& [k, _] : fx.groups) keys.insert(k);
  for (const auto& [k, _] : actual) keys.insert(k);
  for (const auto& k : keys) {
    // A key absent on one side counts as an empty list, so an unexpected group shows up as a
    // difference in its lines.
    auto want = fx.groups.count(k) ? fx.groups.at(k) : std::vector<std::string>{};
    auto got = actual.count(k) ? actual.at(k) : std::vector<std::string>{};
    // Which messages, enums and services a file declares is a set; fields,
    // values and methods keep their declaration order.
    if (k.rfind("messages ", 0) == 0 || k.rfind("enums ", 0) == 0 || k == "files") {
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
    }
    EXPECT_EQ(got, want) << k;
  }
}

// Imports are compared as ordered lists, so reordering the import lines of a proto file fails here
// even though the set stays the same.
TEST_F(Schema, FilesAndImports) {
  struct Case {
    std::string path;
    std::vector<std::string> imports;
  };
  const std::string A = "google/api/annotations.proto", P = "tarvosoft/bl/primitive/Primitives.proto",
                    E = "tarvosoft/bl/events/Events.proto", N = "tarvosoft/bl/events/Notification.proto";
  const std::vector<Case> cases = {
      {"tarvosoft/bl/events/EventGroups.proto", {A, E, N}},
      {"tarvosoft/bl/events/EventHistory.proto", {A, P, N, E}},
      {"tarvosoft/bl/events/Events.Internal.proto", {}},
      {E, {P, "tarvosoft/integration/Properties.proto"}},
      {N, {"google/protobuf/any.proto", A, E}},
      {"tarvosoft/bl/realtimeRecognizer/RealtimeRecognizer.proto", {E}},
      {"tarvosoft/bl/realtimeRecognizer/RealtimeRecognizerExternal.proto",
       {"tarvosoft/bl/realtimeRecognizer/RealtimeRecognizer.proto"}},
      {"tarvosoft/bl/logic/LogicService.proto", {A, E, "tarvosoft/bl/config/ConfigurationService.proto"}},
      {"tarvosoft/bl/auth/Authentication.proto", {A}},
      {"tarvosoft/bl/security/SecurityService.proto",
       {"google/protobuf/empty.proto", A, "tarvosoft/bl/security/ObjectsPermissions.proto",
        "tarvosoft/bl/security/GlobalPermissions.proto", "tarvosoft/bl/security/GroupsPermissions.proto"}},
      {"tarvosoft/bl/ptz/Telemetry.proto",
       {A, "google/protobuf/empty.proto", "tarvosoft/bl/ptz/TelemetryHelper.proto", P}},
      {"tarvosoft/bl/domain/Domain.proto",
       {A, "tarvosoft/bl/ptz/TelemetryHelper.proto", "tarvosoft/bl/security/ObjectsPermissions.proto", E, P}},
      {"tarvosoft/bl/domain/Domain.Internal.proto", {"tarvosoft/bl/domain/Domain.proto", E}},
      {"tarvosoft/bl/media/MediaService.proto", {"tarvosoft/bl/media/Media.proto"}},
  };
  for (const auto& c : cases) {
    const auto* fd = Pool()->FindFileByName(c.path);
    ASSERT_NE(fd, nullptr) << c.path;
    EXPECT_EQ(fd->syntax(), pb::FileDescriptor::SYNTAX_PROTO3) << c.path;
    std::vector<std::string> got;
    for (int i = 0; i < fd->dependency_count(); ++i) got.push_back(fd->dependency(i)->name());
    EXPECT_EQ(got, c.imports) << c.path;
    EXPECT_EQ(fd->public_dependency_count(), 0);
    EXPECT_EQ(fd->weak_dependency_count(), 0);
  }
}

struct Total {
  std::string path;
  int messages, maps, enums, services, methods;
};

// Counts what a file declares at any depth. Enums start at the number of file-level ones and the
// walk adds those nested in messages; map entries go to maps and not to messages.
// LogicService.proto has no file-level enum, for example, so its 16 enums are all found by the
// walk.
Total Count(const pb::FileDescriptor* fd) {
  Total t{fd->name(), 0, 0, fd->enum_type_count(), fd->service_count(), 0};
  std::function<void(const pb::Descriptor*)> walk = [&](const pb::Descriptor* m) {
    (m->options().map_entry() ? t.maps : t.messages)++;
    t.enums += m->enum_type_count();
    for (int i = 0; i < m->nested_type_count(); ++i) walk(m->nested_type(i));
  };
  for (int i = 0; i < fd->message_type_count(); ++i) walk(fd->message_type(i));
  for (int i = 0; i < fd->service_count(); ++i) t.methods += fd->service(i)->method_count();
  return t;
}

TEST_F(Schema, TotalsPerFile) {
  // -1: not stated.
  const std::vector<Total> want = {
      {"tarvosoft/bl/events/EventGroups.proto", 11, 0, 1, 1, 3},
      {"tarvosoft/bl/events/EventHistory.proto", 34, 0, 0, 1, 11},
      {"tarvosoft/bl/events/Events.Internal.proto", 1, 0, 1, 0, 0},
      {"tarvosoft/bl/events/Events.proto", 66, 2, 48, 0, 0},
      {"tarvosoft/bl/events/Notification.proto", 16, 0, 0, 1, 4},
      {"tarvosoft/bl/realtimeRecognizer/RealtimeRecognizer.proto", 24, 0, 4, 1, 7},
      {"tarvosoft/bl/realtimeRecognizer/RealtimeRecognizerExternal.proto", 2, 0, 0, 1, 1},
      {"tarvosoft/bl/logic/LogicService.proto", 101, 15, 16, 1, 20},
      {"tarvosoft/bl/auth/Authentication.proto", 9, 0, 3, 1, 6},
      {"tarvosoft/bl/security/ObjectsPermissions.proto", 1, 5, 6, 0, 0},
      {"tarvosoft/bl/security/GlobalPermissions.proto", 1, 0, 5, 0, 0},
      {"tarvosoft/bl/security/GroupsPermissions.proto", 6, 1, 0, 0, 0},
      {"tarvosoft/bl/security/SecurityService.proto", 60, 6, 5, 1, 23},
      {"tarvosoft/bl/cloud/Cloud.proto", 11, 0, 3, 1, -1},
      {"tarvosoft/bl/config/ConfigurationService.proto", 26, 0, 3, 1, -1},
      {"tarvosoft/bl/config/DevicesCatalog.proto", 8, 0, 1, 1, -1},
      {"tarvosoft/bl/config/FileSystemBrowser.proto", 10, 0, 3, 1, -1},
      {"tarvosoft/bl/config/SharedKeyValueStorage.proto", 8, 0, 2, 1, -1},
      {"tarvosoft/bl/groups/GroupManager.proto", 9, 0, 1, 1, -1},
      {"tarvosoft/bl/ptz/TelemetryHelper.proto", 3, 0, 0, 0, 0},
      {"tarvosoft/bl/ptz/Telemetry.proto", 31, 0, 1, 1, 23},
      {"tarvosoft/bl/ptz/TagAndTrack.proto", 10, 0, 1, 1, 4},
      {"tarvosoft/bl/domain/Domain.proto", -1, -1, 5, 1, 13},
      {"tarvosoft/bl/domain/Domain.Internal.proto", 4, 0, 0, 1, 9},
      {"tarvosoft/bl/media/Media.proto", 15, 0, 2, 0, 0},
      {"tarvosoft/bl/media/MediaService.proto", 14, 0, 0, 1, 4},
  };
  Total seven{"", 0, 0, 0, 0, 0};
  for (const auto& w : want) {
    const auto* fd = Pool()->FindFileByName(w.path);
    ASSERT_NE(fd, nullptr) << w.path;
    auto got = Count(fd);
    // Counts are never negative, so without the guard a row with -1 would always fail.
    auto check = [&](int want_n, int got_n, const char* what) {
      if (want_n >= 0) {
        EXPECT_EQ(got_n, want_n) << w.path << " " << what;
      }
    };
    check(w.messages, got.messages, "messages");
    check(w.maps, got.maps, "map entries");
    check(w.enums, got.enums, "enums");
    check(w.services, got.services, "services");
    check(w.methods, got.methods, "methods");
    // Seven of the listed paths match, five under events and two for the recognizer. Their
    // messages add up as 11 + 34 + 1 + 66 + 16 + 24 + 2 = 154.
    if (w.path.find("/events/") != std::string::npos || w.path.find("realtimeRecognizer") != std::string::npos) {
      seven.messages += got.messages, seven.maps += got.maps, seven.enums += got.enums;
      seven.services += got.services, seven.methods += got.methods;
    }
  }
  // The events and recognizer files together.
  EXPECT_EQ(seven.messages, 154);
  EXPECT_EQ(seven.maps, 2);
  EXPECT_EQ(seven.enums, 54);
  EXPECT_EQ(seven.services, 5);
  EXPECT_EQ(seven.methods, 26);
  // Domain.proto registers fifty-five message and map entry types.
  auto d = Count(Pool()->FindFileByName("tarvosoft/bl/domain/Domain.proto"));
  // The row for this file leaves messages and maps open, so this sum is the check on both.
  EXPECT_EQ(d.messages + d.maps, 55);
  // The logic file: 304 fields outside map entries, 8 oneofs, 57 enum values.
  const auto* logic = Pool()->FindFileByName("tarvosoft/bl/logic/LogicService.proto");
  int fields = 0, oneofs = 0, values = 0;
  std::function<void(const pb::Descriptor*)> walk = [&](const pb::Descriptor* m) {
    // The key and value fields of the entries would otherwise add 30 to the count, two for each of
    // the file's 15 map entries.
    if (m->options().map_entry()) return;
    fields += m->field_count();
    oneofs += m->real_oneof_decl_count();
    for (int i = 0; i < m->enum_type_count(); ++i) values += m->enum_type(i)->value_count();
    for (int i = 0; i < m->nested_type_count(); ++i) walk(m->nested_type(i));
  };
  for (int i = 0; i < logic->message_type_count(); ++i) walk(logic->message_type(i));
  EXPECT_EQ(fields, 304);
  EXPECT_EQ(oneofs, 8);
  EXPECT_EQ(values, 57);
  // One less than the 101 messages in the table, because SpecialFilter.Range is nested.
  EXPECT_EQ(logic->message_type_count(), 100);
  EXPECT_EQ(logic->enum_type_count(), 0);
}

// Climbs from the type to its outermost message and puts each index in front, so the path reads
// from the outside in. ControlPanel.Properties.ButtonsEntry gives 1, then 0, then 19, which makes
// {19, 0, 1}. Generated map entries take up nested indexes like any other nested message.
std::vector<int> PathOf(const pb::Descriptor* m) {
  std::vector<int> p;
  for (; m != nullptr; m = m->containing_type()) p.insert(p.begin(), m->index());
  return p;
}

// Enums are numbered apart from messages, so DetectorEvent.ListedItemDetectedInfo.EGender and its
// neighbour ListInfo both have the path {6, 7, 0}. A file-level enum has no containing type, and
// its path is just its own index.
std::vector<int> PathOf(const pb::EnumDescriptor* e) {
  auto p = e->containing_type() ? PathOf(e->containing_type()) : std::vector<int>{};
  p.push_back(e->index());
  return p;
}

// Pins the position of types within their files: adding, removing or moving a type ahead of a
// listed one shifts an index and fails a row. Indexes start again in each file, so ComponentRef
// and SItemStatus both have {0} although they share a package.
TEST_F(Schema, DescriptorIndexPaths) {
  struct Case {
    std::string name;
    std::vector<int> path;
  };
  const std::vector<Case> messages = {
      {"tarvosoft.bl.events.ComponentRef", {0}},
      {"tarvosoft.bl.events.AuditEvent", {5}},
      {"tarvosoft.bl.events.DetectorEvent.Details", {6, 11}},
      {"tarvosoft.bl.events.DetectorEvent.ListedItemDetectedInfo.ListInfo", {6, 7, 0}},
      {"tarvosoft.bl.events.AuditEvent.UserInfo", {5, 0}},
      {"tarvosoft.bl.events.AuditEvent.SpecifiedParametersEntry", {5, 1}},
      {"tarvosoft.bl.events.DiganosticActionEvent", {46}},
      {"tarvosoft.bl.events.DiagnosticEvent", {13}},
      {"tarvosoft.bl.events.SItemStatus", {0}},
      {"tarvosoft.bl.events.FindContactsResponse", {33}},
      {"tarvosoft.bl.events.BatchGetEventGroupsResponse", {9}},
      {"tarvosoft.bl.realtimerecognizer.RequiredItem", {18}},
      {"tarvosoft.bl.realtimerecognizer.ClearResponse", {22}},
      {"tarvosoft.bl.logic.ListMacrosRequest", {53}},
      {"tarvosoft.bl.logic.SpecialFilter.Range", {5, 0}},
      {"tarvosoft.bl.logic.GetCounterGroupStateResponse", {99}},
      {"tarvosoft.bl.security.Role", {0}},
      {"tarvosoft.bl.security.CloudPublicKeyModification", {13}},
      {"tarvosoft.bl.domain.VideoStreaming", {0}},
      {"tarvosoft.bl.domain.SensorSignal.Range", {9, 0}},
      {"tarvosoft.bl.domain.ControlPanel", {19}},
      {"tarvosoft.bl.domain.TelemetryCapabilities.LimitsEntry", {3, 0}},
      {"tarvosoft.bl.domain.ControlPanel.Properties.AxesEntry", {19, 0, 0}},
      {"tarvosoft.bl.domain.ControlPanel.Properties.ButtonsEntry", {19, 0, 1}},
  };
  for (const auto& c : messages) {
    const auto* d = Pool()->FindMessageTypeByName(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(PathOf(d), c.path) << c.name;
  }
  const std::vector<Case> enums = {
      {"tarvosoft.bl.events.EEventType", {0}},
      {"tarvosoft.bl.events.EAlertPriority", {2}},
      {"tarvosoft.bl.events.AuditEvent.EAuditEventType", {5, 0}},
      {"tarvosoft.bl.events.DetectorEvent.FaceRecognitionResult.EGender", {6, 2, 0}},
      {"tarvosoft.bl.events.DetectorEvent.ListedItemDetectedInfo.EGender", {6, 7, 0}},
      {"tarvosoft.bl.logic.ListMacrosRequest.EViewMode", {53, 0}},
      {"tarvosoft.bl.logic.WebQueryAction.EQueryMethod", {31, 0}},
      {"tarvosoft.bl.logic.WebQueryAction.EQueryProto", {31, 1}},
      {"tarvosoft.bl.logic.WebQueryAction.EAuthMethod", {31, 2}},
      {"tarvosoft.bl.logic.TimeZoneMacroCondition.ETimezonesBoundary", {7, 0}},
      {"tarvosoft.bl.logic.CounterAction.EOperation", {42, 0}},
      {"tarvosoft.bl.logic.RecordCheck.CheckType", {44, 0}},
      {"tarvosoft.bl.ptz.AcquireSessionResponse.EErrorCode", {3, 0}},
      {"tarvosoft.bl.domain.TelemetryCapabilities.EFreedom", {3, 0}},
      {"tarvosoft.bl.domain.DetectorEventInfo.EventType", {14, 0}},
  };
  for (const auto& c : enums) {
    const auto* d = Pool()->FindEnumTypeByName(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(PathOf(d), c.path) << c.name;
  }
  // The generated classes agree with the pool.
  EXPECT_EQ(ev::DetectorEvent::Details::descriptor(),
            Pool()->FindMessageTypeByName("tarvosoft.bl.events.DetectorEvent.Details"));
  EXPECT_EQ(ev::DetectorEvent::Details::descriptor()->file()->name(), "tarvosoft/bl/events/Events.proto");
}

// Compares positions in the registration log. The fixture's sequences are checked as subsequences,
// and the pairs after them pin single rules of Registry::Register: packages in list order, files
// by name, map entries before nested messages.
TEST_F(Schema, RegistrationFollowsTheStatedOrder) {
  const auto& reg = bl::Registered();
  std::vector<std::string> keys;
  for (const auto& e : reg.Entries()) keys.push_back(e.key);
  const auto& fx = Expected();
  ASSERT_FALSE(fx.orders.empty());
  for (const auto& seq : fx.orders) {
    // Each stated sequence appears in the registration in that order.
    size_t at = 0;
    for (const auto& name : seq) {
      // The search starts after the previous hit, so other keys may lie between two names but a
      // swap fails: with a hit at 7, at becomes 8, and a name that stands only at 3 is no longer
      // found.
      auto it = std::find(keys.begin() + static_cast<long>(at), keys.end(), name);
      ASSERT_NE(it, keys.end()) << name << " missing or out of order in a sequence starting " << seq.front();
      at = static_cast<size_t>(it - keys.begin()) + 1;
    }
  }
  // Files: imported packages first, then each package's files in name order;
  // a file comes after its own message types and enum tables.
  auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  // For a key that is not in the log pos gives the number of keys, which is larger than every real
  // position.
  EXPECT_LT(pos("tarvosoft/bl/primitive/Primitives.proto"), pos("tarvosoft/bl/events/EventGroups.proto"));
  EXPECT_LT(pos("google/api/annotations.proto"), pos("tarvosoft/bl/events/EventGroups.proto"));
  EXPECT_LT(pos("tarvosoft/bl/events/EventGroups.proto"), pos("tarvosoft/bl/events/Events.proto"));
  EXPECT_LT(pos("tarvosoft/bl/events/Notification.proto"), pos("tarvosoft.bl.realtimerecognizer.Image"));
  EXPECT_LT(pos("tarvosoft/bl/config/ConfigurationService.proto"), pos("tarvosoft.bl.logic.MacroModeCommon"));
  EXPECT_LT(pos("tarvosoft.bl.events.AuditEvent"), pos("tarvosoft.bl.events.AuditEvent.SpecifiedParametersEntry"));
  // UserInfo is nested type 0 and the entry is nested type 1, yet the entry goes in first, since a
  // message's map entries precede its nested messages.
  EXPECT_EQ(pos("tarvosoft.bl.events.AuditEvent.SpecifiedParametersEntry") + 1,
            pos("tarvosoft.bl.events.AuditEvent.UserInfo"));
  // Map entries of one message follow the names of their map fields.
  EXPECT_LT(pos("tarvosoft.bl.logic.MacroCheckRule.FailureRulesEntry"),
            pos("tarvosoft.bl.logic.MacroCheckRule.SuccessRulesEntry"));
  // After the common start the names differ in I (0x49) against p (0x70), so Domain.Internal.proto
  // is registered, file key included, before the first message of Domain.proto.
  EXPECT_LT(pos("tarvosoft/bl/domain/Domain.Internal.proto"), pos("tarvosoft.bl.domain.VideoStreaming"));
  EXPECT_LT(pos("tarvosoft/bl/ptz/TagAndTrack.proto"), pos("tarvosoft/bl/ptz/Telemetry.proto"));
  EXPECT_LT(pos("tarvosoft/bl/ptz/Telemetry.proto"), pos("tarvosoft/bl/ptz/TelemetryHelper.proto"));
  // Every key is registered once.
  std::set<std::string> unique(keys.begin(), keys.end());
  // The log is a vector and keeps repeats, which the maps of the registry would hide.
  EXPECT_EQ(unique.size(), keys.size());
}

// Reserved ranges of messages leave out their end: {5, 8} covers 5, 6 and 7, and {12, 13} just 12.
// Rows with empty lists state that the message reserves nothing, so adding a reservation there
// fails too.
TEST_F(Schema, ReservedAndDeprecatedMarks) {
  struct Reserved {
    std::string message;
    std::vector<std::pair<int, int>> ranges;  // [start, end)
    std::vector<std::string> names;
  };
  const std::vector<Reserved> reserved = {
      {"tarvosoft.bl.events.DetectorEvent.FaceRecognitionResult", {{1, 2}}, {}},
      {"tarvosoft.bl.events.DetectorEvent.ListedPlateDetectedInfo", {{2, 3}}, {}},
      {"tarvosoft.bl.events.DetectorEvent.ListedItemDetectedInfo", {{5, 8}}, {}},
      {"tarvosoft.bl.events.DetectorEvent.Details", {{9, 10}}, {}},
      {"tarvosoft.bl.events.CameraChangedEvent", {{2, 3}}, {"version"}},
      {"tarvosoft.bl.events.DiganosticAlertEvent", {{6, 9}}, {"alert_enabled", "alert_name", "alert_summary"}},
      {"tarvosoft.bl.events.DiganosticActionEvent", {{1, 2}}, {"action_type"}},
      {"tarvosoft.bl.security.GlobalPermissions", {{2, 3}, {12, 13}}, {}},
      {"tarvosoft.bl.security.ChangeConfigRequest", {{13, 16}}, {}},
      {"tarvosoft.bl.domain.Camera", {{4, 5}}, {"version"}},
      {"tarvosoft.bl.domain.CommonDevice", {{4, 5}}, {"version"}},
      {"tarvosoft.bl.domain.ResourceLocator", {{2, 3}}, {"version"}},
      {"tarvosoft.bl.events.Event", {}, {}},
      {"tarvosoft.bl.events.DetectorEvent", {}, {}},
  };
  for (const auto& r : reserved) {
    const auto* d = Pool()->FindMessageTypeByName(r.message);
    ASSERT_NE(d, nullptr) << r.message;
    std::vector<std::pair<int, int>> ranges;
    for (int i = 0; i < d->reserved_range_count(); ++i)
      ranges.emplace_back(d->reserved_range(i)->start, d->reserved_range(i)->end);
    std::vector<std::string> names;
    for (int i = 0; i < d->reserved_name_count(); ++i) names.push_back(d->reserved_name(i));
    EXPECT_EQ(ranges, r.ranges) << r.message;
    EXPECT_EQ(names, r.names) << r.message;
  }
  const auto* audit = Pool()->FindEnumTypeByName("tarvosoft.bl.events.AuditEvent.EAuditEventType");
  // The single range covers 1 to 6, which fits the value table checked in Lookups: it goes from 0
  // straight to 7.
  ASSERT_EQ(audit->reserved_range_count(), 1);
  EXPECT_EQ(audit->reserved_range(0)->start, 1);
  EXPECT_EQ(audit->reserved_range(0)->end, 6);  // inclusive for enums

  // Exactly these carry the deprecated mark.
  std::set<std::string> deprecated;
  const auto& fx = Expected();
  for (const auto& path : fx.files) {
    const auto* fd = Pool()->FindFileByName(path);
    // Visits messages with their fields and nested messages; the methods follow below. The result
    // is compared as a whole set, so a new mark fails just as a lost one does.
    std::function<void(const pb::Descriptor*)> walk = [&](const pb::Descriptor* m) {
      if (m->options().deprecated()) deprecated.insert(m->full_name());
      for (int i = 0; i < m->field_count(); ++i) {
        if (m->field(i)->options().deprecated()) deprecated.insert(m->field(i)->full_name());
      }
      for (int i = 0; i < m->nested_type_count(); ++i) walk(m->nested_type(i));
    };
    for (int i = 0; i < fd->message_type_count(); ++i) walk(fd->message_type(i));
    for (int i = 0; i < fd->service_count(); ++i) {
      for (int k = 0; k < fd->service(i)->method_count(); ++k) {
        if (fd->service(i)->method(k)->options().deprecated())
          deprecated.insert(fd->service(i)->method(k)->full_name());
      }
    }
  }
  EXPECT_EQ(deprecated,
            (std::set<std::string>{
                "tarvosoft.bl.security.User.ldap_server_id", "tarvosoft.bl.security.User.ldap_domain_name",
                "tarvosoft.bl.security.LDAPServer.login_attribute", "tarvosoft.bl.security.ListConfigRequest",
                "tarvosoft.bl.security.ListConfigResponse", "tarvosoft.bl.security.SecurityService.ListConfig"}));
}

TEST_F(Schema, JsonNamesDropUnderscores) {
  for (const auto& path : Expected().files) {
    const auto* fd = Pool()->FindFileByName(path);
    pb::FileDescriptorProto proto;
    fd->CopyJsonNameTo(&proto);
    std::function<void(const pb::DescriptorProto&)> walk = [&](const pb::DescriptorProto& m) {
      for (const auto& f : m.field()) {
        std::string want;
        bool up = false;
        for (char c : f.name()) {
          if (c == '_') {
            up = true;
          } else {
            want += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
            up = false;
          }
        }
        EXPECT_EQ(f.json_name(), want) << m.name() << "." << f.name();
      }
      for (const auto& n : m.nested_type()) walk(n);
    };
    for (const auto& m : proto.message_type()) walk(m);
  }
  // Only a letter after an underscore changes case, so a field name that starts with a capital
  // keeps it.
  EXPECT_EQ(
      Pool()->FindMessageTypeByName("tarvosoft.bl.domain.GetVersionResponse")->FindFieldByName("Version")->json_name(),
      "Version");
}

TEST_F(Schema, Lookups) {
  const auto& reg = bl::Registered();
  EXPECT_TRUE(reg.HasFile("tarvosoft/bl/events/Events.proto"));
  // Paths are compared byte for byte, so the case of a single letter matters.
  EXPECT_FALSE(reg.HasFile("tarvosoft/bl/events/events.proto"));
  EXPECT_TRUE(reg.HasMessageType("tarvosoft.bl.events.DetectorEvent.Details"));
  EXPECT_FALSE(reg.HasMessageType("tarvosoft.bl.events.AuditEvent.SpecifiedParametersEntry"));
  // Enum tables only under the underscore key; the descriptor under the dotted name.
  const auto* t = reg.EnumTable("tarvosoft.bl.events.AuditEvent_EAuditEventType");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->at("AE_USER_ADD"), 7);
  EXPECT_EQ(t->count("AE_COUNTER_SETUP"), 1u);
  // One value, then 59, then 10 make the 70.
  EXPECT_EQ(t->size(), 70u);  // 0, 7 to 65, 67 to 76
  EXPECT_EQ(reg.EnumTable("tarvosoft.bl.events.AuditEvent.EAuditEventType"), nullptr);
  EXPECT_TRUE(reg.HasDescriptor("tarvosoft.bl.events.AuditEvent.EAuditEventType"));
  EXPECT_NE(reg.EnumTable("tarvosoft.bl.events.EEventType"), nullptr);
  EXPECT_TRUE(reg.HasDescriptor("tarvosoft.bl.events.EEventType"));
  EXPECT_NE(reg.EnumTable("tarvosoft.bl.events.DetectorEvent_FaceRecognitionResult_EGender"), nullptr);
  EXPECT_NE(reg.EnumTable("tarvosoft.bl.media.QualityOfServiceRequest_StartFrom_EStartFrom"), nullptr);
  EXPECT_NE(reg.EnumTable("tarvosoft.bl.config.EUnitDisplayMode"), nullptr);
  const auto* op = reg.EnumTable("tarvosoft.bl.logic.CounterAction_EOperation");
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->size(), 5u);
  // Empty messages by type name.
  auto details = bl::NewMessage(reg, "tarvosoft.bl.events.DetectorEvent.Details");
  ASSERT_NE(details, nullptr);
  EXPECT_EQ(details->GetDescriptor(), ev::DetectorEvent::Details::descriptor());
  EXPECT_EQ(details->ByteSizeLong(), 0u);
  // NewMessage asks HasMessageType first, so a map entry gives null even though the pool has a
  // descriptor for it. The name on the next line is known to neither.
  EXPECT_EQ(bl::NewMessage(reg, "tarvosoft.bl.events.AuditEvent.SpecifiedParametersEntry"), nullptr);
  EXPECT_EQ(bl::NewMessage(reg, "tarvosoft.bl.events.Nothing"), nullptr);
  // Map types with their key and value types.
  auto m = reg.MapType("tarvosoft.bl.events.AuditEvent.SpecifiedParametersEntry");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::pair<std::string, std::string>{"string", "string"}));
  auto l = reg.MapType("tarvosoft.bl.domain.TelemetryCapabilities.LimitsEntry");
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(*l, (std::pair<std::string, std::string>{"int32", "tarvosoft.bl.ptz.Limits"}));
  EXPECT_FALSE(reg.MapType("tarvosoft.bl.events.AuditEvent").has_value());
  // Services and methods are found only as declarations of their file.
  EXPECT_TRUE(reg.HasDescriptor("tarvosoft.bl.logic.LogicService.BatchGetActiveAlerts"));
  EXPECT_TRUE(reg.HasDescriptor("tarvosoft.bl.events.DomainNotifier"));
  EXPECT_FALSE(reg.HasDescriptor("tarvosoft.bl.events.NoSuchThing"));
  // Cross-file references resolve after start-up.
  const auto* f = Pool()->FindMessageTypeByName("tarvosoft.bl.events.EventFilterExtended");
  ASSERT_NE(f, nullptr);
  EXPECT_NE(f->FindFieldByName("event_type")->enum_type(), nullptr);
  std::string why;
  EXPECT_TRUE(bl::OwnSetOnly(&why)) << why;
}

TEST_F(Schema, EnumValueNames) {
  // 1000 is declared and gives its name; 19 and -1 are not and come back as decimal digits, sign
  // included.
  EXPECT_EQ(bl::EnumValueName("tarvosoft.bl.events.EDetectorsGroup", 1000), "DG_NO_DETECTOR");
  EXPECT_EQ(bl::EnumValueName("tarvosoft.bl.events.EDetectorsGroup", 19), "19");
  EXPECT_EQ(bl::EnumValueName("tarvosoft.bl.events.EDetectorsGroup", -1), "-1");
  EXPECT_EQ(bl::EnumValueName("tarvosoft.bl.auth.AuthenticateResponseEx.EAuthenticateCode", 13), "13");
  // An undeclared number survives a round trip and prints as its number.
  ev::DetectorEvent d;
  // Proto3 enums are open: the undeclared number is stored in the field itself and not moved to
  // the unknown fields, so after decoding both the getter and the text show 19.
  d.add_detectors_group(static_cast<ev::EDetectorsGroup>(19));
  std::string buf;
  ASSERT_EQ(bl::Encode(d, buf), nullptr);
  ev::DetectorEvent back;
  ASSERT_EQ(bl::Decode(buf, back), nullptr);
  ASSERT_EQ(back.detectors_group_size(), 1);
  EXPECT_EQ(back.detectors_group(0), 19);
  EXPECT_EQ(bl::LogText(back), "detectors_group: 19");
}

// Writes two upper-case digits per byte, so that expected wire bytes can be given as text. The
// loop variable is unsigned char because bytes from 0x80 up could be negative as plain char.
std::string Hex(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

// Sets origin_ext first, yet the wire goes by field number: 2A is 5 << 3 | 2, detector_deprecated
// with one byte, and 52 is 10 << 3 | 2, origin_ext with three bytes of content. LogText walks the
// fields by declaration index and so prints origin_ext first.
TEST_F(Schema, EncodingFollowsNumbersTextFollowsDeclaration) {
  ev::DetectorEvent d;
  d.mutable_origin_ext()->set_access_point("a");
  d.set_detector_deprecated("x");
  std::string buf;
  ASSERT_EQ(bl::Encode(d, buf), nullptr);
  EXPECT_EQ(Hex(buf),
            "2A0178"
            "5203"
            "0A0161");  // field 5 before field 10
  EXPECT_EQ(bl::LogText(d), "origin_ext: <access_point: \"a\"> detector_deprecated: \"x\"");
}

TEST_F(Schema, DecodeMerges) {
  ev::Events batch;
  batch.add_items()->set_subject("s1");
  std::string buf;
  ASSERT_EQ(bl::Encode(batch, buf), nullptr);
  ev::Events into;
  ASSERT_EQ(bl::Decode(buf, into), nullptr);
  // Decoding does not clear the target, so the second pass over the same bytes adds the item
  // again.
  ASSERT_EQ(bl::Decode(buf, into), nullptr);
  EXPECT_EQ(into.items_size(), 2);
  // A map entry with the same key replaces the earlier one.
  ev::AuditEvent a;
  (*a.mutable_specified_parameters())["k"] = "1";
  ev::AuditEvent b;
  (*b.mutable_specified_parameters())["k"] = "2";
  std::string ab;
  ASSERT_EQ(bl::Encode(a, ab), nullptr);
  ASSERT_EQ(bl::Encode(b, ab), nullptr);  // appended: one buffer holding both
  ev::AuditEvent merged;
  // Two encodings laid end to end decode as one merged message, so the later entry for k wins.
  ASSERT_EQ(bl::Decode(ab, merged), nullptr);
  EXPECT_EQ(merged.specified_parameters().at("k"), "2");
  EXPECT_EQ(merged.specified_parameters_size(), 1);
  // Garbage is an error.
  ev::Events bad;
  // Field 1 announces five bytes but only one follows, so the input ends too early.
  EXPECT_NE(bl::Decode(std::string("\x0A\x05\x01", 3), bad), nullptr);
}

TEST_F(Schema, StringsMustBeUtf8BytesNeedNot) {
  // C3 opens a two-byte character, but 28 is not a continuation byte, as 0x28 & 0xC0 is 0 and not
  // 0x80.
  const std::string invalid("\xC3\x28", 2);
  ev::Event e;
  e.set_subject(invalid);
  // Starts out non-empty to show that a failed Encode keeps what was there before.
  std::string buf = "keep";
  auto err = bl::Encode(e, buf);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(buf, "keep");  // nothing appended on failure
  EXPECT_NE(err.Message().find("subject"), std::string::npos);
  // Nested and repeated strings are checked too.
  ev::Events batch;
  // BadString reaches this string through the repeated message and gives its path as
  // items.subjects.
  batch.add_items()->add_subjects(invalid);
  std::string b2;
  EXPECT_NE(bl::Encode(batch, b2), nullptr);
  // Overlong and surrogate forms are not UTF-8 either; real multi-byte text is.
  for (const std::string& s : {std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("\xE2\x82")}) {
    // C0 AF is an overlong form of 2F, ED A0 80 decodes to D800, the first surrogate, and E2 82
    // lacks its third byte.
    ev::Event x;
    x.set_subject(s);
    std::string o;
    EXPECT_NE(bl::Encode(x, o), nullptr) << Hex(s);
  }
  ev::Event ok;
  // Covers characters of two, three and four bytes; the escapes at the end spell U+1F600.
  ok.set_subject("Zürich 東京 \xF0\x9F\x98\x80");
  std::string o;
  EXPECT_EQ(bl::Encode(ok, o), nullptr);
  // Bytes fields take any bytes.
  ev::DetectorEvent::ByteVector bv;
  // BadString looks only at fields of type string, so the same two bytes pass in a bytes field.
  bv.set_data(invalid);
  std::string vb;
  ASSERT_EQ(bl::Encode(bv, vb), nullptr);
  ev::DetectorEvent::ByteVector back;
  ASSERT_EQ(bl::Decode(vb, back), nullptr);
  EXPECT_EQ(back.data(), invalid);
  // Invalid UTF-8 arriving in a string field is refused on decode.
  std::string wire = std::string("\x12\x02", 2) + invalid;  // Event.subject
  // The wire is put together by hand, since Encode would refuse to write it: 12 is field 2 with a
  // length, and 02 is that length. The refusal comes from protobuf's proto3 parser, as Decode has
  // no string check of its own.
  ev::Event in;
  EXPECT_NE(bl::Decode(wire, in), nullptr);
}

TEST_F(Schema, UnknownFieldsKeptAndDropped) {
  // Field 2 of CameraChangedEvent is reserved: it decodes as unknown data.
  const std::string wire("\x12\x01v", 3);
  ev::CameraChangedEvent c;
  // No declared field takes number 2, so the parser keeps the bytes as unknown data, Encode writes
  // them back unchanged, and the text form shows them by number.
  ASSERT_EQ(bl::Decode(wire, c), nullptr);
  std::string again;
  ASSERT_EQ(bl::Encode(c, again), nullptr);
  EXPECT_EQ(again, wire);
  EXPECT_EQ(bl::LogText(c), "2: \"v\"");
  c.DiscardUnknownFields();
  EXPECT_EQ(c.ByteSizeLong(), 0u);
  // Event numbers 5 to 10 are free: unknown, not an error.
  ev::Event e;
  // 28 is 5 << 3 | 0, field 5 as a varint, followed by the value 1.
  ASSERT_EQ(bl::Decode(std::string("\x28\x01", 2), e), nullptr);
  EXPECT_EQ(e.GetReflection()->GetUnknownFields(e).field_count(), 1);
  e.Clear();
  EXPECT_EQ(e.GetReflection()->GetUnknownFields(e).field_count(), 0);
}

TEST_F(Schema, OneofsAndDefaults) {
  ev::MacroEvent m;
  // Setting a oneof member to an empty string still selects it, so it is encoded with length 0 and
  // printed, where a plain proto3 string would be left out. On the wire, 82 02 is the varint 2 +
  // (2 << 7) = 258, which is 32 << 3 | 2.
  m.set_initiator_name("");
  EXPECT_EQ(m.value_case(), ev::MacroEvent::kInitiatorName);
  EXPECT_EQ(m.event_id(), "");
  std::string buf;
  ASSERT_EQ(bl::Encode(m, buf), nullptr);
  EXPECT_EQ(Hex(buf), "820200");  // field 32, length 0
  EXPECT_EQ(bl::LogText(m), "initiator_name: \"\"");
  m.set_event_id("e");
  EXPECT_FALSE(m.has_initiator_name());
  EXPECT_EQ(m.initiator_type(), ev::MacroEvent::MIT_DETECTOR_EVENT);
  // Reads through absent messages give defaults and create nothing.
  ev::TriggerRef t;
  // Reading through an absent message goes to its default instance, so has_source stays false
  // afterwards.
  EXPECT_EQ(t.source().access_point(), "");
  EXPECT_FALSE(t.has_source());
  // An empty member message is still the member that is set.
  ev::DetectorEvent::Details d;
  // The mutable call alone selects the member, with nothing set inside it: 42 is 8 << 3 | 2, and
  // 00 is the length.
  d.mutable_rectangle();
  std::string db;
  ASSERT_EQ(bl::Encode(d, db), nullptr);
  EXPECT_EQ(Hex(db), "4200");
  d.mutable_face_recognition_result();
  EXPECT_FALSE(d.has_rectangle());
  // Messages without fields encode to nothing.
  std::string empty;
  ASSERT_EQ(bl::Encode(ev::UpdateSubscriptionResponse(), empty), nullptr);
  EXPECT_TRUE(empty.empty());
}

TEST_F(Schema, EnvelopeCarriesAnyBody) {
  ev::Bookmark bm;
  bm.set_guid("g");
  bm.set_access_level(ev::Bookmark::CONFIDENTIAL);
  ev::Event e;
  e.set_event_type(ev::ET_Bookmark);
  // PackFrom stores the encoded bookmark next to a type URL, so Event itself need not know the
  // body's type. UnpackTo compares that URL with the target's type before it decodes.
  e.mutable_body()->PackFrom(bm);
  e.add_subjects("cam/1");
  e.set_subject("cam/1");
  std::string buf;
  ASSERT_EQ(bl::Encode(e, buf, /*deterministic=*/true), nullptr);
  ev::Event back;
  ASSERT_EQ(bl::Decode(buf, back), nullptr);
  ev::Bookmark got;
  ASSERT_TRUE(back.body().UnpackTo(&got));
  EXPECT_EQ(got.access_level(), ev::Bookmark::CONFIDENTIAL);
  EXPECT_EQ(back.body().type_url(), "type.googleapis.com/tarvosoft.bl.events.Bookmark");
  // EventFilter shares fields 1 and 2 with Event; the rest is kept as unknown.
  ev::EventFilter f;
  // The other Event fields become unknown data of the filter. Encode writes known fields first and
  // unknown ones after them, and since fields 1 and 2 were also first in buf, the bytes come out
  // as they went in.
  ASSERT_EQ(bl::Decode(buf, f), nullptr);
  EXPECT_EQ(f.event_type(), ev::ET_Bookmark);
  EXPECT_EQ(f.subject(), "cam/1");
  std::string fb;
  ASSERT_EQ(bl::Encode(f, fb, true), nullptr);
  EXPECT_EQ(fb, buf);
}

TEST_F(Schema, LogicMessagesRoundTrip) {
  namespace lg = tarvosoft::bl::logic;
  lg::MacroConfig c;
  c.set_guid("m1");
  (*c.mutable_conditions())[3].mutable_detector()->set_state(ev::DetectorEvent::ENDED);
  // The mutable calls and the map's operator[] create each missing level on the way, so this one
  // chain builds the whole rule.
  auto* wq = (*c.mutable_rules())[1].mutable_action()->mutable_action()->mutable_web_query();
  wq->set_host("h");
  wq->set_port(8080);
  std::string buf;
  // The deterministic flag makes protobuf write map entries in sorted key order instead of hash
  // order.
  ASSERT_EQ(bl::Encode(c, buf, true), nullptr);
  lg::MacroConfig back;
  ASSERT_EQ(bl::Decode(buf, back), nullptr);
  EXPECT_EQ(back.conditions().at(3).detector().state(), ev::DetectorEvent::ENDED);
  EXPECT_EQ(back.rules().at(1).action().action().web_query().port(), 8080);
  EXPECT_EQ(lg::WebQueryAction::descriptor()->FindFieldByName("Host")->json_name(), "Host");
  EXPECT_EQ(ev::CacheableEvent::descriptor()->FindFieldByName("is_retransmit")->json_name(), "isRetransmit");
}

TEST_F(Schema, AuthenticationReplyForTheTunnelAgent) {
  auth::AuthenticateResponseEx r;
  r.set_token_name("X-Token");
  r.set_token_value("v");
  std::string buf;
  ASSERT_EQ(bl::Encode(r, buf), nullptr);
  // 0A is field 1 with seven bytes, the text X-Token; 12 is field 2 with one byte, v.
  EXPECT_EQ(Hex(buf),
            "0A07582D546F6B656E"
            "120176");
  auth::AuthenticateResponseEx back;
  ASSERT_EQ(bl::Decode(buf, back), nullptr);
  EXPECT_EQ(back.token_name(), "X-Token");
  EXPECT_EQ(back.token_value(), "v");
  // The code was not set and so is not on the wire; reading it gives the enum's zero value.
  EXPECT_EQ(back.error_code(), auth::AuthenticateResponseEx::AUTHENTICATE_CODE_OK);

  auth::AuthenticateResponseEx code;
  code.set_error_code(auth::AuthenticateResponseEx::AUTHENTICATE_CODE_TFA_WRONG_CODE);
  std::string cb;
  ASSERT_EQ(bl::Encode(code, cb), nullptr);
  // A0 01 is the varint 160, which is 20 << 3 | 0, and 14 is the value 20.
  EXPECT_EQ(Hex(cb), "A00114");
  code.set_error_code(static_cast<auth::AuthenticateResponseEx::EAuthenticateCode>(13));
  // Encode appends, so without this cb would hold both codes one after the other.
  cb.clear();
  ASSERT_EQ(bl::Encode(code, cb), nullptr);
  auth::AuthenticateResponseEx gap;
  ASSERT_EQ(bl::Decode(cb, gap), nullptr);
  EXPECT_EQ(gap.error_code(), 13);

  auth::CloseSessionResponse close;
  close.set_error_code(auth::CloseSessionResponse::IP_BLOCKED);
  std::string clb;
  ASSERT_EQ(bl::Encode(close, clb), nullptr);
  // 78 is 15 << 3 | 0, so this reply keeps its code in field 15, and the value is again 20.
  EXPECT_EQ(Hex(clb), "7814");

  // The older reply and the extended one read each other.
  auth::AuthenticateResponse plain;
  plain.set_token_value("t");
  plain.set_is_unrestricted(true);
  plain.add_roles_ids("r");
  std::string pb_;
  ASSERT_EQ(bl::Encode(plain, pb_), nullptr);
  auth::AuthenticateResponseEx ex;
  // Works because the fields set here have the same numbers and matching types in both replies;
  // renumbering one of them in either message would break it.
  ASSERT_EQ(bl::Decode(pb_, ex), nullptr);
  EXPECT_TRUE(ex.is_unrestricted());
  EXPECT_EQ(ex.roles_ids(0), "r");
  ex.set_error_code(auth::AuthenticateResponseEx::AUTHENTICATE_CODE_USER_LOCKED);
  std::string exb;
  ASSERT_EQ(bl::Encode(ex, exb), nullptr);
  auth::AuthenticateResponse older;
  ASSERT_EQ(bl::Decode(exb, older), nullptr);
  std::string again;
  // The equality depends on order: unknown data is written after the known fields, and the error
  // code in field 20 came last in exb as well.
  ASSERT_EQ(bl::Encode(older, again), nullptr);
  EXPECT_EQ(again, exb);  // field 20 rides along as unknown data
}

TEST_F(Schema, SecretsNeverReachTheLog) {
  auth::AuthenticateRequest req;
  req.set_user_name("u");
  req.set_password("hunter2");
  // The whole message is replaced by its type name, so the user name is hidden along with the
  // password.
  EXPECT_EQ(bl::LogText(req), "<tarvosoft.bl.auth.AuthenticateRequest redacted>");
  auth::AuthenticateResponseEx r;
  r.set_token_value("secret-token");
  EXPECT_EQ(bl::LogText(r).find("secret-token"), std::string::npos);
  tarvosoft::bl::security::ChangeConfigRequest cc;  // holds password assignments
  EXPECT_TRUE(bl::HoldsSecret(cc.GetDescriptor()));
  EXPECT_FALSE(bl::HoldsSecret(ev::ComponentRef::descriptor()));
  for (const char* secret :
       {"tarvosoft.bl.cloud.BindRequest", "tarvosoft.bl.cloud.ChangeBindingConfigurationRequest",
        "tarvosoft.bl.config.ListDirectoryRequest", "tarvosoft.bl.security.GenGoogleAuthSecretResponse",
        "tarvosoft.bl.security.DisableGoogleAuthRequest", "tarvosoft.bl.auth.AuthenticateTokenRequest",
        "tarvosoft.bl.logic.MacroConfig", "tarvosoft.bl.security.ListConfigResponse"}) {
    // The find may lie several levels down: HoldsSecret follows the message types of the fields,
    // so a container is judged by what it can hold.
    EXPECT_TRUE(bl::HoldsSecret(Pool()->FindMessageTypeByName(secret))) << secret;
  }
  for (const char* plain : {"tarvosoft.bl.security.PasswordPolicy", "tarvosoft.bl.logic.ListMacrosRequest",
                            "tarvosoft.bl.events.Events", "tarvosoft.bl.config.SharedKVRecord"}) {
    // The match is on the end of a field name, and the name of the type itself is not looked at,
    // so PasswordPolicy does not count because of what it is called.
    EXPECT_FALSE(bl::HoldsSecret(Pool()->FindMessageTypeByName(plain))) << plain;
  }
  ev::ComponentRef ref;
  ref.set_access_point("hosts/a");
  EXPECT_EQ(bl::LogText(ref), "access_point: \"hosts/a\"");
}

}  // namespace
