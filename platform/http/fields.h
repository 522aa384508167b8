#pragma once
// A head's fields as views, with their canonical names side by side in one buffer: a proxy
// reads and rewrites a head in one pass, with no string per field and, once its buffers
// have grown to a head's size, no allocation at all.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace http {

class FieldList {
 public:
  struct Field {
    size_t at = 0, len = 0;  // the canonical name, in the names' buffer
    std::string_view value;
    bool live = true;  // false once dropped
  };

  // Empty, keeping the buffers' room.
  void Clear();
  // The fields as parsed (views the caller keeps valid while this list is read).
  void Assign(const std::vector<std::pair<std::string_view, std::string_view>>& fields);
  // name as it came (written in canonical form); value stays the caller's.
  void Add(std::string_view name, std::string_view value);

  std::string_view Key(const Field& f) const { return std::string_view(keys_).substr(f.at, f.len); }
  // Lookups take canonical names ("Content-Length").
  const Field* First(std::string_view canonical) const;
  size_t Count(std::string_view canonical) const;
  bool Has(std::string_view canonical) const { return First(canonical) != nullptr; }
  // Whether the first field of the name lists token among its comma-separated parts, in
  // any case.
  bool FirstHasToken(std::string_view canonical, std::string_view token) const;
  // Whether any field of the name lists token among its parts, in any case.
  bool AnyHasToken(std::string_view canonical, std::string_view token) const;
  // A field's values joined with ", ", appended to out; false when there is none.
  bool AppendJoined(std::string_view canonical, std::string& out) const;
  void Drop(std::string_view canonical);
  // The hop-by-hop fields go, and those the Connection fields name, as RemoveHopHeaders
  // takes them off a Header.
  void DropHop();
  // The first refusal among the live fields, as CheckHeader gives it for a Header.
  core::Error Check() const;
  // The live fields' lines, in the order of their canonical names (one name's values in the
  // order they came), as a Header writes them; CR and LF in a value turn to spaces.
  void AppendLines(std::string& out);

  // The buffers, for a caller that keeps them in a cache while it has no head to hold.
  std::string& names() { return keys_; }
  std::vector<Field>& list() { return f_; }
  const std::vector<Field>& list() const { return f_; }

 private:
  std::string keys_;
  std::vector<Field> f_;
};

}  // namespace http
