#pragma once
// Files embedded at build time (cmake tc_embed): a sorted table of names and bytes.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

namespace core {

struct Asset {
  std::string_view name;
  std::string_view data;
};

class AssetDir {
 public:
  constexpr AssetDir(const Asset* files, size_t n) : files_(files), n_(n) {}
  const Asset* begin() const { return files_; }
  const Asset* end() const { return files_ + n_; }
  size_t size() const { return n_; }
  std::optional<std::string_view> Find(std::string_view name) const {
    auto it = std::lower_bound(begin(), end(), name, [](const Asset& a, std::string_view n) { return a.name < n; });
    if (it != end() && it->name == name) return it->data;
    return std::nullopt;
  }

 private:
  const Asset* files_;
  size_t n_;
};

}  // namespace core
