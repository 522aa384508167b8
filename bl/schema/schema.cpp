/*
 * Names the schema files this library carries and binds the free functions of registry.h to one
 * ProgramSchema object. The descriptor tables in kTables provide the paths that must be in the
 * generated pool, and Packages gives the files to register and their order; Schema joins the two
 * on first use. RegisterAll has to run before lookups through Registered or the check in
 * OwnSetOnly can succeed, while OwnFiles is filled from Packages at construction.
 */
#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>

#include "bl/registry/registry.h"
#include "google/api/annotations.pb.h"
#include "google/api/http.pb.h"
#include "platform/core/panic.h"
#include "tarvosoft/bl/auth/Authentication.pb.h"
#include "tarvosoft/bl/cloud/Cloud.pb.h"
#include "tarvosoft/bl/config/ConfigurationService.pb.h"
#include "tarvosoft/bl/config/DevicesCatalog.pb.h"
#include "tarvosoft/bl/config/FileSystemBrowser.pb.h"
#include "tarvosoft/bl/config/SharedKeyValueStorage.pb.h"
#include "tarvosoft/bl/domain/Domain.Internal.pb.h"
#include "tarvosoft/bl/domain/Domain.pb.h"
#include "tarvosoft/bl/events/EventGroups.pb.h"
#include "tarvosoft/bl/events/EventHistory.pb.h"
#include "tarvosoft/bl/events/Events.Internal.pb.h"
#include "tarvosoft/bl/events/Events.pb.h"
#include "tarvosoft/bl/events/Notification.pb.h"
#include "tarvosoft/bl/groups/GroupManager.pb.h"
#include "tarvosoft/bl/logic/LogicService.pb.h"
#include "tarvosoft/bl/media/Media.pb.h"
#include "tarvosoft/bl/media/MediaService.pb.h"
#include "tarvosoft/bl/primitive/Primitives.pb.h"
#include "tarvosoft/bl/ptz/TagAndTrack.pb.h"
#include "tarvosoft/bl/ptz/Telemetry.pb.h"
#include "tarvosoft/bl/ptz/TelemetryHelper.pb.h"
#include "tarvosoft/bl/realtimeRecognizer/RealtimeRecognizer.pb.h"
#include "tarvosoft/bl/realtimeRecognizer/RealtimeRecognizerExternal.pb.h"
#include "tarvosoft/bl/security/GlobalPermissions.pb.h"
#include "tarvosoft/bl/security/GroupsPermissions.pb.h"
#include "tarvosoft/bl/security/ObjectsPermissions.pb.h"
#include "tarvosoft/bl/security/SecurityService.pb.h"
#include "tarvosoft/integration/Properties.pb.h"

namespace bl {

namespace {

// Taking each file's descriptor table keeps every generated file in the link,
// also those whose classes no code names.
const ::google::protobuf::internal::DescriptorTable* const kTables[] = {
    &descriptor_table_google_2fapi_2fhttp_2eproto,
    &descriptor_table_google_2fapi_2fannotations_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fprimitive_2fPrimitives_2eproto,
    &descriptor_table_tarvosoft_2fintegration_2fProperties_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fevents_2fEventGroups_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fevents_2fEventHistory_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fevents_2fEvents_2eInternal_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fevents_2fEvents_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fevents_2fNotification_2eproto,
    &descriptor_table_tarvosoft_2fbl_2frealtimeRecognizer_2fRealtimeRecognizer_2eproto,
    &descriptor_table_tarvosoft_2fbl_2frealtimeRecognizer_2fRealtimeRecognizerExternal_2eproto,
    &descriptor_table_tarvosoft_2fbl_2flogic_2fLogicService_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fauth_2fAuthentication_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fsecurity_2fObjectsPermissions_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fsecurity_2fGlobalPermissions_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fsecurity_2fGroupsPermissions_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fsecurity_2fSecurityService_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fcloud_2fCloud_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fconfig_2fConfigurationService_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fconfig_2fDevicesCatalog_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fconfig_2fFileSystemBrowser_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fconfig_2fSharedKeyValueStorage_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fgroups_2fGroupManager_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fptz_2fTelemetryHelper_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fptz_2fTelemetry_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fptz_2fTagAndTrack_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fdomain_2fDomain_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fdomain_2fDomain_2eInternal_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fmedia_2fMedia_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fmedia_2fMediaService_2eproto,
};

const std::vector<PackageSpec>& Packages() {
  // A package goes after the packages whose files it imports; within a
  // package, files go in byte order of their names.
  static const std::vector<PackageSpec> packages = {
      {"google.protobuf",
       {"google/protobuf/any.proto", "google/protobuf/descriptor.proto", "google/protobuf/empty.proto"}},
      {"google.api", {"google/api/annotations.proto", "google/api/http.proto"}},
      {"tarvosoft.bl.primitive", {"tarvosoft/bl/primitive/Primitives.proto"}},
      {"tarvosoft.integration", {"tarvosoft/integration/Properties.proto"}},
      {"tarvosoft.bl.events",
       {"tarvosoft/bl/events/EventGroups.proto", "tarvosoft/bl/events/EventHistory.proto",
        "tarvosoft/bl/events/Events.Internal.proto", "tarvosoft/bl/events/Events.proto",
        "tarvosoft/bl/events/Notification.proto"}},
      {"tarvosoft.bl.realtimerecognizer",
       {"tarvosoft/bl/realtimeRecognizer/RealtimeRecognizer.proto",
        "tarvosoft/bl/realtimeRecognizer/RealtimeRecognizerExternal.proto"}},
      {"tarvosoft.bl.auth", {"tarvosoft/bl/auth/Authentication.proto"}},
      {"tarvosoft.bl.security",
       {"tarvosoft/bl/security/GlobalPermissions.proto", "tarvosoft/bl/security/GroupsPermissions.proto",
        "tarvosoft/bl/security/ObjectsPermissions.proto", "tarvosoft/bl/security/SecurityService.proto"}},
      {"tarvosoft.bl.cloud", {"tarvosoft/bl/cloud/Cloud.proto"}},
      {"tarvosoft.bl.config",
       {"tarvosoft/bl/config/ConfigurationService.proto", "tarvosoft/bl/config/DevicesCatalog.proto",
        "tarvosoft/bl/config/FileSystemBrowser.proto", "tarvosoft/bl/config/SharedKeyValueStorage.proto"}},
      {"tarvosoft.bl.groups", {"tarvosoft/bl/groups/GroupManager.proto"}},
      {"tarvosoft.bl.logic", {"tarvosoft/bl/logic/LogicService.proto"}},
      {"tarvosoft.bl.ptz",
       {"tarvosoft/bl/ptz/TagAndTrack.proto", "tarvosoft/bl/ptz/Telemetry.proto",
        "tarvosoft/bl/ptz/TelemetryHelper.proto"}},
      {"tarvosoft.bl.domain", {"tarvosoft/bl/domain/Domain.Internal.proto", "tarvosoft/bl/domain/Domain.proto"}},
      {"tarvosoft.bl.media", {"tarvosoft/bl/media/Media.proto", "tarvosoft/bl/media/MediaService.proto"}},
  };
  return packages;
}

// Built on the first call, which C++ makes thread-safe for a local static, and never deleted, so
// references handed out by Registered and OwnFiles stay valid even while other static objects are
// destroyed at exit.
ProgramSchema& Schema() {
  static ProgramSchema* s = [] {
    std::vector<const char*> files;
    // The pointers lead to text inside the generated tables, which last as long as the program, so
    // the paths need no copy. RegisterOnce looks each of them up in the pool.
    for (const auto* t : kTables) files.push_back(t->filename);
    return new ProgramSchema(std::move(files), Packages(), /*descriptor_lookup=*/true);
  }();
  return *s;
}

}  // namespace

// Later calls cost only the call_once check. A missing file ends in a panic, not in an error the
// caller could handle.
void RegisterAll() { Schema().RegisterOnce(); }
// Does not register by itself: before RegisterAll the reference is valid, but lookups in it find
// nothing.
const Registry& Registered() { return Schema().registry(); }
// Taken from Packages, so it is complete before registration as well.
const std::vector<std::string>& OwnFiles() { return Schema().OwnFiles(); }

bool OwnSetOnly(std::string* why) {
  // Paths and their order are settled first; on a mismatch the reason given by that check is kept
  // and the contents are not looked at.
  if (!Schema().RegisteredOwnFiles(why)) return false;
  // tarvodata's events revision has the same paths; tell it apart by content.
  const auto* e =
      ::google::protobuf::DescriptorPool::generated_pool()->FindEnumTypeByName("tarvosoft.bl.events.EEventType");
  // The value name is matched letter for letter, so it has to keep the spelling the schema uses. A
  // missing enum counts as the wrong revision, and the null test must stand before the call on e.
  // On success why is left as it was.
  if (e == nullptr || e->FindValueByName("ET_DiganosticActionEvent") == nullptr) {
    if (why) *why = "the events files are not local-tarvocloud's revision";
    return false;
  }
  return true;
}

}  // namespace bl
