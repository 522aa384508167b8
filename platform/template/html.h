#pragma once
// HTML templates over a tree of values: field chains ({{.A.B}}, {{.}}), {{if}} and
// {{range}} with {{else}}, comments and trim markers. Every value is escaped for the place
// in the page where it lands (element text, quoted or unquoted attribute, URL attribute);
// only a value marked as trusted HTML is inserted as it is, and only in element text.
// Actions inside <script>, <style>, comments, tag or attribute names are refused when the
// template is parsed, so a template either renders safely or does not load.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/core.h"

namespace tmpl {

class Value {
 public:
  enum class Kind { kNil, kBool, kInt, kText, kHTML, kList, kRecord };
  using Fields = std::vector<std::pair<std::string, Value>>;

  Value() = default;
  static Value Bool(bool b);
  static Value Int(long long n);
  static Value Text(std::string s);
  static Value HTML(std::string s);  // trusted markup
  static Value List(std::vector<Value> items);
  static Value Record(Fields fields);

  Kind kind() const { return kind_; }
  // The field of a record, nullptr when there is none.
  const Value* Field(std::string_view name) const;
  // Go's truth: false, 0, "", an empty list and nil are false.
  bool Truth() const;
  const std::vector<Value>& Items() const { return list_; }
  // The printed text, before escaping.
  std::string Print() const;

 private:
  Kind kind_ = Kind::kNil;
  bool b_ = false;
  long long n_ = 0;
  std::string s_;
  std::vector<Value> list_;
  Fields fields_;
};

// Text made safe as element text or a quoted attribute value: & < > " ' escaped, NUL as U+FFFD.
std::string HTMLEscapeString(std::string_view s);

class HTMLTemplate {
 public:
  static core::Result<HTMLTemplate> Parse(std::string_view name, std::string_view text);
  // Appends the page to out; a missing field or a range over a non-list fails.
  core::Error Execute(const Value& data, std::string& out) const;
  const std::string& Name() const { return name_; }

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace tmpl
