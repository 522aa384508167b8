#pragma once
// Start-up registration of the video server API schema and the lookups it
// fills. The schema itself is compiled into whichever schema library a program
// links (bl_schema for local-tarvocloud, bl_schema_tarvodata for tarvodata);
// both define RegisterAll() for their own set of files, so a program can only
// ever carry one of them.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bl {

// One proto package and its files, registered in this order.
struct PackageSpec {
  std::string package;
  std::vector<std::string> files;  // registered paths, already in the order they go in
};

enum class EntryKind { kMessage, kMap, kEnum, kFile };

struct Entry {
  EntryKind kind;
  std::string key;  // full name, map entry name, enum registration key or file path
};

// Totals over what was registered.
struct Counts {
  int files = 0;
  int messages = 0;  // message types, map entries not included
  int maps = 0;
  int enums = 0;
  int services = 0;
  int methods = 0;
};

class Registry {
 public:
  // Registers the packages in the given order: per package, the enum tables of
  // all its files are built first, then each file's message types (pre-order,
  // a message's map entries first, by field name, before its nested messages),
  // its enum tables (top level first, then nested in message pre-order) and
  // last the file itself. Panics when a listed file is not compiled in.
  void Register(const std::vector<PackageSpec>& packages, bool descriptor_lookup);

  const std::vector<Entry>& Entries() const { return entries_; }
  Counts Totals() const;
  std::vector<std::string> Files() const;

  bool HasFile(std::string_view path) const;
  bool HasMessageType(std::string_view full_name) const;
  // Key and value type names of a map entry ("string", "int32", or a full name).
  std::optional<std::pair<std::string, std::string>> MapType(std::string_view entry_name) const;
  // The value name to number table under the enum's registration key.
  const std::map<std::string, int32_t>* EnumTable(std::string_view key) const;
  // Any message, map entry, enum, service or method declared by a registered file.
  bool HasDescriptor(std::string_view full_name) const;

 private:
  std::vector<Entry> entries_;
  std::map<std::string, int, std::less<>> files_;
  std::map<std::string, int, std::less<>> messages_;
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> maps_;
  std::map<std::string, std::map<std::string, int32_t>, std::less<>> enums_;
  std::map<std::string, int, std::less<>> names_;
  bool descriptor_lookup_ = false;
};

// The registration key of an enum: the package, a point, and the enum's path
// from the package with its parts joined by underscores.
std::string EnumKey(std::string_view package, std::string_view full_name);

// Name of an enum value by the enum's full name; a number the enum does not
// declare is given as its decimal digits.
std::string EnumValueName(std::string_view enum_full_name, int32_t number);

// What both schema libraries share: their registration, done once after checking that every
// file compiled into the library is in the generated pool, and the check that exactly their
// own files were registered.
class ProgramSchema {
 public:
  ProgramSchema(std::vector<const char*> compiled_files, std::vector<PackageSpec> packages, bool descriptor_lookup);
  void RegisterOnce();
  const Registry& registry() const { return registry_; }
  // The files of the packages, in registration order.
  const std::vector<std::string>& OwnFiles() const { return own_; }
  // False, with the reason, when the registered files are not exactly OwnFiles().
  bool RegisteredOwnFiles(std::string* why) const;

 private:
  std::vector<const char*> compiled_;
  std::vector<PackageSpec> packages_;
  bool descriptor_lookup_;
  std::vector<std::string> own_;
  Registry registry_;
  std::once_flag once_;
};

// Defined by the schema library the program links: registers its files once
// (later calls do nothing) and gives the registry.
void RegisterAll();
const Registry& Registered();
// The files this program's schema library is meant to carry, in registration order.
const std::vector<std::string>& OwnFiles();
// True when exactly OwnFiles() are registered and no file of the other
// revision or program is compiled in.
bool OwnSetOnly(std::string* why);

}  // namespace bl
