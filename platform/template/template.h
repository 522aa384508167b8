#pragma once
// Text templates of the {{.name}} form over a map of names to texts: placeholders,
// comments ({{/* ... */}}) and the trim markers "{{- " and " -}}". A name missing
// from the map prints "<no value>". Other actions are refused at parse time.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/core.h"

namespace tmpl {

using Data = std::map<std::string, std::string, std::less<>>;

class Template {
 public:
  static core::Result<Template> Parse(std::string_view name, std::string_view text);
  std::string Execute(const Data& data) const;
  const std::string& Name() const { return name_; }

 private:
  struct Piece {
    bool field;
    std::string text;  // literal text, or the field name
  };
  std::string name_;
  std::vector<Piece> pieces_;
};

// Parse and execute in one step.
core::Result<std::string> Execute(std::string_view name, std::string_view text, const Data& data);

}  // namespace tmpl
