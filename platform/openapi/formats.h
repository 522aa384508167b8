#pragma once
// The table of named string formats that Validate checks texts against.
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace openapi {

class Registry {
 public:
  using Check = std::function<bool(std::string_view)>;
  void Add(std::string name, Check check) { checks_[std::move(name)] = std::move(check); }
  bool Contains(std::string_view name) const { return checks_.find(name) != checks_.end(); }
  // Whether text is valid for the named format; unknown formats accept everything.
  bool Validates(std::string_view name, std::string_view text) const;

 private:
  std::map<std::string, Check, std::less<>> checks_;
};

// The runtime's default table ("date-time", "date", "uuid"), built once.
const Registry& DefaultFormats();

}  // namespace openapi
