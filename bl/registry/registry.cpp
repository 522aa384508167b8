/*
 * Walks the descriptors of the compiled-in schema files and fills the lookup maps of a Registry,
 * together with an ordered log of what went in. ProgramSchema::RegisterOnce first checks that the
 * compiled files are in the pool, then Register goes through the packages, and the query methods
 * read the maps or the log afterwards. A file's messages, map entries and enums enter the log
 * before the file itself. Queries made before registration find nothing.
 */
#include "bl/registry/registry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>

#include "platform/core/panic.h"

namespace bl {

namespace pb = google::protobuf;

namespace {

// For messages and enums type_name() gives just the kind, so their full names are tried first;
// scalars fall through to names such as int32.
std::string TypeName(const pb::FieldDescriptor* f) {
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

// The map entries of a message, ordered by the name of their map field.
std::vector<const pb::Descriptor*> MapEntries(const pb::Descriptor* m) {
  std::vector<const pb::FieldDescriptor*> fields;
  for (int i = 0; i < m->field_count(); ++i) {
    if (m->field(i)->is_map()) fields.push_back(m->field(i));
  }
  std::sort(fields.begin(), fields.end(),
            [](const pb::FieldDescriptor* a, const pb::FieldDescriptor* b) { return a->name() < b->name(); });
  std::vector<const pb::Descriptor*> out;
  for (auto* f : fields) out.push_back(f->message_type());
  return out;
}

void MessagesPreOrder(const pb::Descriptor* m, std::vector<const pb::Descriptor*>& msgs) {
  msgs.push_back(m);
  for (auto* e : MapEntries(m)) {
    msgs.push_back(e);
  }
  for (int i = 0; i < m->nested_type_count(); ++i) {
    auto* n = m->nested_type(i);
    // Map entries are nested types too and went in above, so taking them here would register them
    // twice. AuditEvent declares UserInfo before SpecifiedParametersEntry, yet the result is
    // AuditEvent, SpecifiedParametersEntry, UserInfo.
    if (n->options().map_entry()) continue;
    MessagesPreOrder(n, msgs);
  }
}

void EnumsPreOrder(const pb::Descriptor* m, std::vector<const pb::EnumDescriptor*>& out) {
  for (int i = 0; i < m->enum_type_count(); ++i) out.push_back(m->enum_type(i));
  for (int i = 0; i < m->nested_type_count(); ++i) EnumsPreOrder(m->nested_type(i), out);
}

// Map entries are not filtered out here, so their names resolve as well. Enums go in under their
// dotted full name, not under the form EnumKey makes.
void NamesOf(const pb::Descriptor* m, std::map<std::string, int, std::less<>>& names) {
  names[m->full_name()] = 1;
  for (int i = 0; i < m->enum_type_count(); ++i) names[m->enum_type(i)->full_name()] = 1;
  for (int i = 0; i < m->nested_type_count(); ++i) NamesOf(m->nested_type(i), names);
}

}  // namespace

// Expects full_name to begin with package and a dot; that many characters are cut off by length,
// without comparing them. With package tarvosoft.bl.events, the enum AuditEvent.EAuditEventType
// becomes tarvosoft.bl.events.AuditEvent_EAuditEventType, so dots remain only in the package and
// right after it.
std::string EnumKey(std::string_view package, std::string_view full_name) {
  std::string rest(full_name.substr(package.size() + 1));
  std::replace(rest.begin(), rest.end(), '.', '_');
  return std::string(package) + "." + rest;
}

std::string EnumValueName(std::string_view enum_full_name, int32_t number) {
  const auto* e = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(std::string(enum_full_name));
  if (e != nullptr) {
    // An enum that is not in the pool and a number the enum lacks both fall through to the digits.
    if (const auto* v = e->FindValueByNumber(number)) return v->name();
  }
  return std::to_string(number);
}

void Registry::Register(const std::vector<PackageSpec>& packages, bool descriptor_lookup) {
  descriptor_lookup_ = descriptor_lookup;
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const auto& pkg : packages) {
    std::vector<const pb::FileDescriptor*> files;
    for (const auto& path : pkg.files) {
      const auto* fd = pool->FindFileByName(path);
      if (fd == nullptr) core::Panic("schema file not compiled in: " + path);
      files.push_back(fd);
    }
    // The enum tables of the whole package are built before any of its files
    // is registered; each holds exactly the declared values.
    std::map<std::string, std::map<std::string, int32_t>> tables;
    for (const auto* fd : files) {
      std::vector<const pb::EnumDescriptor*> all;
      for (int i = 0; i < fd->enum_type_count(); ++i) all.push_back(fd->enum_type(i));
      for (int i = 0; i < fd->message_type_count(); ++i) EnumsPreOrder(fd->message_type(i), all);
      for (const auto* e : all) {
        auto& t = tables[EnumKey(fd->package(), e->full_name())];
        for (int v = 0; v < e->value_count(); ++v) t.emplace(e->value(v)->name(), e->value(v)->number());
      }
    }
    for (const auto* fd : files) {
      std::vector<const pb::Descriptor*> msgs;
      for (int i = 0; i < fd->message_type_count(); ++i) MessagesPreOrder(fd->message_type(i), msgs);
      for (const auto* m : msgs) {
        if (m->options().map_entry()) {
          maps_[m->full_name()] = {TypeName(m->map_key()), TypeName(m->map_value())};
          entries_.push_back({EntryKind::kMap, m->full_name()});
        } else {
          messages_[m->full_name()] = 1;
          entries_.push_back({EntryKind::kMessage, m->full_name()});
        }
      }
      std::vector<const pb::EnumDescriptor*> enums;
      for (int i = 0; i < fd->enum_type_count(); ++i) enums.push_back(fd->enum_type(i));
      for (int i = 0; i < fd->message_type_count(); ++i) EnumsPreOrder(fd->message_type(i), enums);
      for (const auto* e : enums) {
        // Must be the same key as in the first pass: operator[] would quietly give an empty table
        // for any other.
        auto key = EnumKey(fd->package(), e->full_name());
        enums_[key] = tables[key];
        entries_.push_back({EntryKind::kEnum, key});
      }
      files_[fd->name()] = 1;
      entries_.push_back({EntryKind::kFile, fd->name()});
      // Without this flag names_ stays empty and HasDescriptor answers false for every name.
      if (descriptor_lookup_) {
        for (int i = 0; i < fd->enum_type_count(); ++i) names_[fd->enum_type(i)->full_name()] = 1;
        for (int i = 0; i < fd->message_type_count(); ++i) NamesOf(fd->message_type(i), names_);
        for (int i = 0; i < fd->service_count(); ++i) {
          const auto* s = fd->service(i);
          names_[s->full_name()] = 1;
          for (int k = 0; k < s->method_count(); ++k) names_[s->method(k)->full_name()] = 1;
        }
      }
    }
  }
}

Counts Registry::Totals() const {
  Counts c;
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const auto& [path, _] : files_) {
    c.files++;
    // The paths in files_ were taken from descriptors of this same pool, so the lookup does not
    // come back null.
    const auto* fd = pool->FindFileByName(path);
    for (int i = 0; i < fd->service_count(); ++i) {
      c.services++;
      c.methods += fd->service(i)->method_count();
    }
  }
  c.messages = static_cast<int>(messages_.size());
  c.maps = static_cast<int>(maps_.size());
  c.enums = static_cast<int>(enums_.size());
  return c;
}

std::vector<std::string> Registry::Files() const {
  std::vector<std::string> out;
  // Reads the log and not files_, whose keys are sorted by path, because callers need the
  // registration order.
  for (const auto& e : entries_) {
    if (e.kind == EntryKind::kFile) out.push_back(e.key);
  }
  return out;
}

bool Registry::HasFile(std::string_view path) const { return files_.find(path) != files_.end(); }
bool Registry::HasMessageType(std::string_view n) const { return messages_.find(n) != messages_.end(); }

std::optional<std::pair<std::string, std::string>> Registry::MapType(std::string_view n) const {
  auto it = maps_.find(n);
  if (it == maps_.end()) return std::nullopt;
  return it->second;
}

// The pointer leads into enums_, so it is good only as long as the registry lives.
const std::map<std::string, int32_t>* Registry::EnumTable(std::string_view key) const {
  auto it = enums_.find(key);
  return it == enums_.end() ? nullptr : &it->second;
}

bool Registry::HasDescriptor(std::string_view n) const { return descriptor_lookup_ && names_.find(n) != names_.end(); }

ProgramSchema::ProgramSchema(std::vector<const char*> compiled_files, std::vector<PackageSpec> packages,
                             bool descriptor_lookup)
    : compiled_(std::move(compiled_files)), packages_(std::move(packages)), descriptor_lookup_(descriptor_lookup) {
  // The packages parameter has been moved from by now, so the paths are read from the member.
  for (const auto& p : packages_) own_.insert(own_.end(), p.files.begin(), p.files.end());
}

void ProgramSchema::RegisterOnce() {
  // One caller does the work while others arriving at the same time wait until it has finished, so
  // on return the registry is filled for each of them.
  std::call_once(once_, [this] {
    // Every compiled-in file must be found by its path before anything is registered.
    for (const char* f : compiled_)
      if (pb::DescriptorPool::generated_pool()->FindFileByName(f) == nullptr)
        core::Panic(std::string("schema file missing from the pool: ") + f);
    registry_.Register(packages_, descriptor_lookup_);
  });
}

bool ProgramSchema::RegisteredOwnFiles(std::string* why) const {
  // Compares whole lists, so the order of the files counts as well as their names. Before
  // RegisterOnce the registered list is empty and differs from any non-empty own_. why may be null
  // and is written only on a mismatch.
  if (registry_.Files() == own_) return true;
  if (why) *why = "registered files differ from this program's set";
  return false;
}

}  // namespace bl
