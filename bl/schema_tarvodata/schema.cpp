#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "bl/registry/registry.h"
#include "google/api/annotations.pb.h"
#include "google/api/http.pb.h"
#include "platform/core/panic.h"
#include "tarvosoft/bl/events/EventHistory.pb.h"
#include "tarvosoft/bl/events/Events.Internal.pb.h"
#include "tarvosoft/bl/events/Events.pb.h"
#include "tarvosoft/bl/events/Notification.pb.h"
#include "tarvosoft/bl/primitive/Primitives.pb.h"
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
    &descriptor_table_tarvosoft_2fbl_2fevents_2fEventHistory_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fevents_2fEvents_2eInternal_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fevents_2fEvents_2eproto,
    &descriptor_table_tarvosoft_2fbl_2fevents_2fNotification_2eproto,
};

const std::vector<PackageSpec>& Packages() {
  // A package goes after the packages whose files it imports; within a
  // package, files go in byte order of their names.
  static const std::vector<PackageSpec> packages = {
      {"google.protobuf", {"google/protobuf/any.proto", "google/protobuf/descriptor.proto"}},
      {"google.api", {"google/api/annotations.proto", "google/api/http.proto"}},
      {"tarvosoft.bl.primitive", {"tarvosoft/bl/primitive/Primitives.proto"}},
      {"tarvosoft.integration", {"tarvosoft/integration/Properties.proto"}},
      {"tarvosoft.bl.events",
       {"tarvosoft/bl/events/EventHistory.proto", "tarvosoft/bl/events/Events.Internal.proto",
        "tarvosoft/bl/events/Events.proto", "tarvosoft/bl/events/Notification.proto"}},
  };
  return packages;
}

ProgramSchema& Schema() {
  static ProgramSchema* s = [] {
    std::vector<const char*> files;
    for (const auto* t : kTables) files.push_back(t->filename);
    return new ProgramSchema(std::move(files), Packages(), /*descriptor_lookup=*/false);
  }();
  return *s;
}

}  // namespace

void RegisterAll() { Schema().RegisterOnce(); }
const Registry& Registered() { return Schema().registry(); }
const std::vector<std::string>& OwnFiles() { return Schema().OwnFiles(); }

bool OwnSetOnly(std::string* why) {
  if (!Schema().RegisteredOwnFiles(why)) return false;
  // The same paths as local-tarvocloud's events files: tell the revisions apart
  // by content, and make sure none of local-tarvocloud's other files came along.
  const auto* pool = ::google::protobuf::DescriptorPool::generated_pool();
  const auto* e = pool->FindEnumTypeByName("tarvosoft.bl.events.EEventType");
  if (e == nullptr || e->FindValueByNumber(39) != nullptr || e->FindValueByNumber(38) == nullptr) {
    if (why) *why = "the events files are not tarvodata's revision";
    return false;
  }
  for (const char* foreign : {"tarvosoft/bl/events/EventGroups.proto", "tarvosoft/bl/logic/LogicService.proto",
                              "tarvosoft/bl/realtimeRecognizer/RealtimeRecognizer.proto",
                              "tarvosoft/bl/auth/Authentication.proto", "tarvosoft/bl/domain/Domain.proto"}) {
    if (pool->FindFileByName(foreign) != nullptr) {
      if (why) *why = std::string("compiled in but not tarvodata's: ") + foreign;
      return false;
    }
  }
  return true;
}

}  // namespace bl
