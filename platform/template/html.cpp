/*
 * Parses page templates into a tree and renders it with values escaped according to their place in
 * the page. Parse runs Lex to split the text into literals and actions, then Parser::Nodes builds
 * the tree while Advance follows the literal HTML, so each field node stores the Ctx it will be
 * written in. Execute hands the tree to Run, which looks values up with Resolve and lets Write
 * choose the escaper from the stored Ctx. No HTML is examined while rendering, so a branch or loop
 * must leave the same context whichever way it runs; Nodes enforces that.
 */
#include "platform/template/html.h"

#include <cctype>

#include "platform/core/strings.h"

namespace tmpl {

// ---- values ----

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}
Value Value::Int(long long n) {
  Value v;
  v.kind_ = Kind::kInt;
  v.n_ = n;
  return v;
}
Value Value::Text(std::string s) {
  Value v;
  v.kind_ = Kind::kText;
  v.s_ = std::move(s);
  return v;
}
Value Value::HTML(std::string s) {
  Value v;
  v.kind_ = Kind::kHTML;
  v.s_ = std::move(s);
  return v;
}
Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kList;
  v.list_ = std::move(items);
  return v;
}
Value Value::Record(Fields fields) {
  Value v;
  v.kind_ = Kind::kRecord;
  v.fields_ = std::move(fields);
  return v;
}

// Searches in order, so the first of two fields with the same name wins. A value that is not a
// record has no fields and gives nullptr.
const Value* Value::Field(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (k == name) return &v;
  return nullptr;
}

bool Value::Truth() const {
  switch (kind_) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return b_;
    case Kind::kInt:
      return n_ != 0;
    case Kind::kText:
    case Kind::kHTML:
      return !s_.empty();
    case Kind::kList:
      return !list_.empty();
    case Kind::kRecord:
      return true;
  }
  return false;
}

std::string Value::Print() const {
  switch (kind_) {
    case Kind::kNil:
      return "";
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(n_);
    case Kind::kText:
    case Kind::kHTML:
      return s_;
    // A list or record has no printed form, so writing one as a field adds nothing to the page and
    // is no error.
    case Kind::kList:
    case Kind::kRecord:
      break;
  }
  return "";
}

// ---- contexts ----

namespace {

// Where in the page the template's text has got to.
enum class State { kText, kTag, kAttrName, kAfterName, kBeforeValue, kValue, kComment, kRawText, kRefused };
enum class Quote { kNone, kDouble, kSingle };

// State of a small HTML scanner, copied by value so that branches can be followed separately from
// one starting point. Literal text moves it in Advance; an action moves it in Parser::Nodes.
struct Ctx {
  State state = State::kText;
  Quote quote = Quote::kNone;
  bool url = false;       // the attribute holds a URL
  bool url_start = true;  // nothing of the value written yet
  std::string attr;       // name of the attribute being written
  // Already set while the opening tag's attributes are being read, so that the closing > knows
  // whether text or raw text follows.
  std::string raw_end;    // "</script" or "</style" in raw text
  // url_start counts only inside a value, since it is set afresh whenever a value begins.
  bool operator==(const Ctx& o) const {
    return state == o.state && quote == o.quote && url == o.url &&
           (state != State::kValue || url_start == o.url_start) && raw_end == o.raw_end;
  }
};

// Expects a lower-case name and matches it whole, so data-href is not a URL attribute here.
bool IsURLAttr(std::string_view a) {
  static constexpr std::string_view kURL[] = {"action", "archive",    "background", "cite",   "classid",  "codebase",
                                              "data",   "formaction", "href",       "icon",   "longdesc", "manifest",
                                              "poster", "profile",    "src",        "usemap", "xmlns"};
  for (auto u : kURL)
    if (a == u) return true;
  return false;
}

bool NameChar(char c) { return !std::isspace(static_cast<unsigned char>(c)) && c != '>' && c != '/' && c != '='; }

// Moves the context over literal text.
Ctx Advance(Ctx c, std::string_view t) {
  for (size_t i = 0; i < t.size(); i++) {
    char ch = t[i];
    switch (c.state) {
      // A < opens a tag only before a letter or a slash, so "1 < 2" stays text. Steps that consume
      // several characters leave i on the last of them, because the loop adds one more.
      case State::kText:
        if (t.substr(i, 4) == "<!--") {
          c.state = State::kComment;
          i += 3;
        } else if (ch == '<' && i + 1 < t.size() &&
                   (std::isalpha(static_cast<unsigned char>(t[i + 1])) || t[i + 1] == '/')) {
          size_t j = i + 1;
          bool closing = t[j] == '/';
          if (closing) j++;
          size_t k = j;
          while (k < t.size() && NameChar(t[k])) k++;
          std::string name = core::strings::ToLower(t.substr(j, k - j));
          c.state = State::kTag;
          // For an opening script or style tag this holds the start of the matching closing tag,
          // and the > then leads to raw text instead of plain text. Other tags leave it empty.
          c.raw_end = (!closing && (name == "script" || name == "style")) ? "</" + name : "";
          i = k - 1;
        }
        break;
      case State::kComment:
        if (t.substr(i, 3) == "-->") {
          c.state = State::kText;
          i += 2;
        }
        break;
      case State::kRawText:
        // In raw text nothing but the matching closing tag counts, in any letter case; quotes and
        // other < characters are passed over.
        if (core::strings::ToLower(t.substr(i, c.raw_end.size())) == c.raw_end) {
          i += c.raw_end.size() - 1;
          c.state = State::kTag;
          c.raw_end.clear();
        }
        break;
      case State::kTag:
      case State::kAfterName:
        if (ch == '>') {
          c.state = c.raw_end.empty() ? State::kText : State::kRawText;
        } else if (ch == '=' && c.state == State::kAfterName) {
          c.state = State::kBeforeValue;
        } else if (!std::isspace(static_cast<unsigned char>(ch)) && ch != '/') {
          c.state = State::kAttrName;
          c.attr = core::strings::ToLower(std::string_view(&ch, 1));
        }
        break;
      case State::kAttrName:
        if (NameChar(ch)) {
          c.attr += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        } else if (ch == '=') {
          c.state = State::kBeforeValue;
        } else if (ch == '>') {
          c.state = c.raw_end.empty() ? State::kText : State::kRawText;
        } else {
          c.state = State::kAfterName;
        }
        break;
      case State::kBeforeValue:
        if (std::isspace(static_cast<unsigned char>(ch))) break;
        c.state = State::kValue;
        c.url = IsURLAttr(c.attr) || c.attr.rfind("on", 0) == 0 || c.attr == "style";
        // Event handlers and style values hold script or CSS: no action may go there.
        if (c.attr.rfind("on", 0) == 0 || c.attr == "style") c.state = State::kRefused;
        c.url_start = true;
        if (ch == '"') {
          c.quote = Quote::kDouble;
        } else if (ch == '\'') {
          c.quote = Quote::kSingle;
        } else if (ch == '>') {
          c.state = c.raw_end.empty() ? State::kText : State::kRawText;
        } else {
          c.quote = Quote::kNone;
          // An unquoted value has begun with this very character, so something is already written;
          // after an opening quote nothing is.
          c.url_start = false;
        }
        break;
      case State::kValue:
      case State::kRefused:
        // A > ends only an unquoted value; between quotes it is part of the value, as is white
        // space.
        if ((c.quote == Quote::kDouble && ch == '"') || (c.quote == Quote::kSingle && ch == '\'') ||
            (c.quote == Quote::kNone && std::isspace(static_cast<unsigned char>(ch)))) {
          c.state = State::kTag;
          c.quote = Quote::kNone;
          c.url = false;
        } else if (c.quote == Quote::kNone && ch == '>') {
          c.state = c.raw_end.empty() ? State::kText : State::kRawText;
          c.url = false;
        } else {
          c.url_start = false;
        }
        break;
    }
  }
  return c;
}

// ---- escapers ----

void EscapeText(std::string_view s, std::string& out) {
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += ch;
    }
  }
}

// Without quotes around it a value ends at white space, so that is written as a numeric reference
// too: a space becomes the reference with number 32.
void EscapeUnquoted(std::string_view s, std::string& out) {
  for (char ch : s) {
    if (std::isspace(static_cast<unsigned char>(ch)) || ch == '=' || ch == '`' || ch == '&' || ch == '<' || ch == '>' ||
        ch == '"' || ch == '\'' || ch == '\0')
      out += core::Sprintf("&#%d;", static_cast<int>(static_cast<unsigned char>(ch)));
    else
      out += ch;
  }
}

// A URL may start with a safe scheme only; anything else becomes "#ZgotmplZ".
bool SafeScheme(std::string_view u) {
  // A colon after the first /, ? or # belongs to the path, query or fragment: "a/b:c" has no
  // scheme and passes, as does a URL without a colon. "javascript:alert(1)" has a scheme outside
  // the list and fails.
  size_t colon = u.find(':');
  if (colon == std::string_view::npos) return true;
  size_t stop = u.find_first_of("/?#");
  if (stop != std::string_view::npos && stop < colon) return true;
  std::string scheme = core::strings::ToLower(u.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Percent-encodes what may not stand in a URL; with all, reserved characters too (a value
// written into the middle of a URL is one component).
std::string NormalizeURL(std::string_view u, bool all) {
  static constexpr std::string_view kReserved = "!#$&*+,/:;=?@[]";
  std::string out;
  for (size_t i = 0; i < u.size(); i++) {
    unsigned char ch = static_cast<unsigned char>(u[i]);
    bool unreserved = std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    // Without all, a % before two hex digits is kept, so "%20" is not encoded again to "%2520"; a
    // lone % becomes "%25". With all, "a&b=c d" becomes "a%26b%3Dc%20d".
    bool keep =
        unreserved || (!all && (kReserved.find(static_cast<char>(ch)) != std::string_view::npos || ch == '\'' ||
                                ch == '(' || ch == ')' ||
                                (ch == '%' && i + 2 < u.size() && std::isxdigit(static_cast<unsigned char>(u[i + 1])) &&
                                 std::isxdigit(static_cast<unsigned char>(u[i + 2])))));
    if (keep)
      out += static_cast<char>(ch);
    else
      out += core::Sprintf("%%%02X", static_cast<int>(ch));
  }
  return out;
}

}  // namespace

// ---- the tree ----

struct HTMLTemplate::Node {
  enum class Kind { kText, kField, kIf, kRange } kind = Kind::kText;
  std::string text;                // literal text
  std::vector<std::string> chain;  // field chain; empty is "."
  Ctx ctx;                         // where a field is written
  std::vector<Node> body, alt;     // if/range bodies and their else
};

namespace {

using Node = HTMLTemplate::Node;

constexpr std::string_view kSpaces = " \t\r\n";
bool Space(char c) { return kSpaces.find(c) != std::string_view::npos; }

struct Token {
  bool action;
  std::string text;  // literal, or the action's trimmed body
  int line;
};

// Cuts the text at {{ and }} into literal and action tokens. Comments yield no token, and a
// literal emptied by trimming is left out.
core::Result<std::vector<Token>> Lex(std::string_view name, std::string_view text) {
  std::vector<Token> out;
  size_t pos = 0;
  int line = 1;
  auto fail = [&](std::string_view what) { return core::Errorf("template: %s:%d: %s", name, line, what); };
  while (pos < text.size()) {
    size_t open = text.find("{{", pos);
    std::string lit(text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos));
    if (open == std::string_view::npos) {
      out.push_back({false, lit, line});
      break;
    }
    for (char c : text.substr(pos, open - pos))
      if (c == '\n') line++;
    size_t inner = open + 2;
    // The minus trims only with white space after it: "a {{- .X}}" yields the literal "a". Without
    // that space the minus stays in the action and fails later as an operand.
    if (inner + 1 < text.size() && text[inner] == '-' && Space(text[inner + 1])) {
      lit = core::strings::TrimRight(std::move(lit), kSpaces);
      inner += 2;
    }
    if (!lit.empty()) out.push_back({false, lit, line});
    size_t ws = inner;
    while (ws < text.size() && Space(text[ws])) ws++;
    size_t after;
    bool trim_right = false;
    if (text.substr(ws, 2) == "/*") {
      // The search is for the end of the comment, not for }}, so a comment may contain }}.
      size_t end = text.find("*/", ws + 2);
      if (end == std::string_view::npos) return fail("unclosed comment");
      size_t c2 = end + 2;
      while (c2 < text.size() && Space(text[c2])) c2++;
      if (text.substr(c2, 3) == "-}}") {
        trim_right = true;
        c2++;
      }
      if (text.substr(c2, 2) != "}}") return fail("comment ends before closing delimiter");
      for (char c : text.substr(open, c2 - open))
        if (c == '\n') line++;
      after = c2 + 2;
    } else {
      size_t close = text.find("}}", inner);
      if (close == std::string_view::npos) return fail("unclosed action");
      std::string_view body = text.substr(inner, close - inner);
      after = close + 2;
      if (body.size() >= 2 && body.back() == '-' && Space(body[body.size() - 2])) {
        trim_right = true;
        body.remove_suffix(2);
      }
      body = core::strings::Trim(body, kSpaces);
      if (body.empty()) return fail("missing value for command");
      out.push_back({true, std::string(body), line});
      for (char c : body)
        if (c == '\n') line++;
    }
    if (trim_right)
      while (after < text.size() && Space(text[after])) after++;
    pos = after;
  }
  return out;
}

// Recursive descent over the tokens: nested Nodes calls share the index i, so the outer call
// resumes where the inner one stopped. toks is a reference, so the token vector must outlive the
// parser.
struct Parser {
  std::string_view name;
  const std::vector<Token>& toks;
  size_t i = 0;

  core::Error Fail(int line, std::string_view what) const {
    return core::Errorf("template: %s:%d: %s", name, line, what);
  }

  // Turns ".Domain.Name" into "Domain" and "Name", and "." into an empty chain, which stands for
  // the current value. A name may not be empty or begin with a digit, so ".a..b" fails at its
  // second dot, and an if without an operand fails too.
  core::Result<std::vector<std::string>> Chain(const Token& t, std::string_view s) const {
    std::vector<std::string> chain;
    if (s == ".") return chain;
    if (s.empty() || s[0] != '.') return Fail(t.line, core::Sprintf("unexpected %q in operand", std::string(s)));
    size_t p = 0;
    while (p < s.size()) {
      if (s[p] != '.') return Fail(t.line, core::Sprintf("unexpected %q in operand", std::string(s)));
      size_t q = p + 1;
      while (q < s.size() && (std::isalnum(static_cast<unsigned char>(s[q])) || s[q] == '_')) q++;
      if (q == p + 1 || std::isdigit(static_cast<unsigned char>(s[p + 1])))
        return Fail(t.line, core::Sprintf("unexpected %q in operand", std::string(s)));
      chain.emplace_back(s.substr(p + 1, q - p - 1));
      p = q;
    }
    return chain;
  }

  // Parses nodes up to {{else}} or {{end}} (returned in stop) or the end of the input.
  core::Result<std::vector<Node>> Nodes(Ctx& c, std::string& stop) {
    std::vector<Node> out;
    while (i < toks.size()) {
      const Token& t = toks[i++];
      if (!t.action) {
        Node n;
        n.text = t.text;
        c = Advance(c, t.text);
        out.push_back(std::move(n));
        continue;
      }
      std::string_view body = t.text;
      if (body == "end" || body == "else") {
        // The call that opened the block checks this word; at the top level Parse refuses it.
        stop = std::string(body);
        return out;
      }
      std::string_view word = body.substr(0, body.find_first_of(kSpaces));
      if (word == "if" || word == "range") {
        std::string_view arg = core::strings::Trim(body.substr(word.size()), kSpaces);
        Node n;
        n.kind = word == "if" ? Node::Kind::kIf : Node::Kind::kRange;
        auto chain = Chain(t, arg);
        if (!chain.ok()) return chain.error();
        n.chain = std::move(*chain);
        // Both branches are read from the same starting context, because only one of them runs.
        // With no else, b stays at the start, so the body must end where it began: in title="{{if
        // .New}}x{{end}}" the x has started the value, and the template is refused.
        Ctx start = c;
        Ctx a = start;
        std::string s1;
        auto body_nodes = Nodes(a, s1);
        if (!body_nodes.ok()) return body_nodes.error();
        n.body = std::move(*body_nodes);
        Ctx b = start;
        if (s1 == "else") {
          std::string s2;
          auto alt = Nodes(b, s2);
          if (!alt.ok()) return alt.error();
          if (s2 != "end") return Fail(t.line, core::Sprintf("unexpected EOF in %s", std::string(word)));
          n.alt = std::move(*alt);
        } else if (s1 != "end") {
          return Fail(t.line, core::Sprintf("unexpected EOF in %s", std::string(word)));
        }
        // The body may run any number of times, so its end must fit its own beginning.
        if (n.kind == Node::Kind::kRange && !(a == start))
          return Fail(t.line, "{{range}} body changes the context it starts in");
        if (!(a == b))
          return Fail(t.line, core::Sprintf("{{%s}} branches end in different contexts", std::string(word)));
        c = a;
        out.push_back(std::move(n));
        continue;
      }
      auto chain = Chain(t, body);
      if (!chain.ok()) {
        // A leading word is reported as an unknown function, which says more than the operand
        // error: "printf .Name" names printf.
        size_t n = 0;
        while (n < body.size() && (std::isalnum(static_cast<unsigned char>(body[n])) || body[n] == '_')) n++;
        if (n > 0) return Fail(t.line, core::Sprintf("function %q not defined", std::string(body.substr(0, n))));
        return chain.error();
      }
      // Literal text such as title= stops before the first character of the value, and Advance has
      // none to decide on, so the step into an unquoted value is made here. Event handlers and
      // style are then refused by the check that follows.
      if (c.state == State::kBeforeValue) {
        // An unquoted attribute value that starts with the action.
        bool script = c.attr.rfind("on", 0) == 0 || c.attr == "style";
        c.state = script ? State::kRefused : State::kValue;
        c.quote = Quote::kNone;
        c.url = IsURLAttr(c.attr);
        c.url_start = true;
      }
      if (c.state != State::kText && c.state != State::kValue)
        return Fail(t.line, core::Sprintf("action {{%s}} where no value may go (script, style, comment, tag or "
                                          "attribute name, event handler)",
                                          std::string(body)));
      Node n;
      n.kind = Node::Kind::kField;
      n.chain = std::move(*chain);
      // The copy comes before url_start is cleared. In href="{{.A}}{{.B}}" A is written as the
      // start of a URL and gets the scheme check, while B is encoded as a single component.
      n.ctx = c;
      c.url_start = false;
      out.push_back(std::move(n));
    }
    stop.clear();
    return out;
  }
};

// Returns a pointer into dot's own tree, valid only while that tree lives unchanged. A nil at the
// end of the chain is an ordinary result and prints as nothing; a nil with further names after it
// is an error.
core::Result<const Value*> Resolve(const Value& dot, const std::vector<std::string>& chain) {
  const Value* v = &dot;
  for (const auto& f : chain) {
    if (v->kind() == Value::Kind::kNil) return core::Errorf("nil pointer evaluating .%s", f);
    if (v->kind() != Value::Kind::kRecord) return core::Errorf("can't evaluate field %s", f);
    v = v->Field(f);
    if (!v) return core::Errorf("can't evaluate field %s", f);
  }
  return v;
}

void Write(const Value& v, const Ctx& c, std::string& out) {
  if (c.state == State::kText) {
    if (v.kind() == Value::Kind::kHTML)
      out += v.Print();
    else
      EscapeText(v.Print(), out);
    return;
  }
  std::string s = v.Print();
  // URL encoding comes first and attribute escaping second, because an & kept by NormalizeURL
  // still has to be escaped for the attribute. Only the start of a value needs the scheme check:
  // further on, a colon is percent-encoded and cannot end a scheme.
  if (c.url) {
    if (c.url_start && !SafeScheme(s))
      s = "#ZgotmplZ";
    else
      s = NormalizeURL(s, !c.url_start);
  }
  if (c.quote == Quote::kNone)
    EscapeUnquoted(s, out);
  else
    EscapeText(s, out);
}

// Appends while it walks, so after an error out keeps what was written up to then. Only the branch
// taken is run, so a missing field in the other one goes unnoticed.
core::Error Run(std::string_view name, const std::vector<Node>& nodes, const Value& dot, std::string& out) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Node::Kind::kText:
        out += n.text;
        break;
      case Node::Kind::kField: {
        auto v = Resolve(dot, n.chain);
        if (!v.ok()) return core::Errorf("template: %s: %v", name, v.error());
        Write(**v, n.ctx, out);
        break;
      }
      case Node::Kind::kIf: {
        auto v = Resolve(dot, n.chain);
        if (!v.ok()) return core::Errorf("template: %s: %v", name, v.error());
        TC_CHECK(Run(name, (*v)->Truth() ? n.body : n.alt, dot, out));
        break;
      }
      case Node::Kind::kRange: {
        auto v = Resolve(dot, n.chain);
        if (!v.ok()) return core::Errorf("template: %s: %v", name, v.error());
        const Value& list = **v;
        // Nil counts as an empty list and runs the else part with the outer dot. Otherwise each
        // item becomes dot itself, so the body cannot reach the outer record's fields.
        if (list.kind() == Value::Kind::kNil || (list.kind() == Value::Kind::kList && list.Items().empty())) {
          TC_CHECK(Run(name, n.alt, dot, out));
          break;
        }
        if (list.kind() != Value::Kind::kList)
          return core::Errorf("template: %s: range can't iterate over a value", name);
        for (const auto& item : list.Items()) TC_CHECK(Run(name, n.body, item, out));
        break;
      }
    }
  }
  return nullptr;
}

}  // namespace

core::Result<HTMLTemplate> HTMLTemplate::Parse(std::string_view name, std::string_view text) {
  auto toks = Lex(name, text);
  if (!toks.ok()) return toks.error();
  Parser p{name, *toks};
  Ctx c;
  std::string stop;
  auto nodes = p.Nodes(c, stop);
  if (!nodes.ok()) return nodes.error();
  // Nodes came back before the end of the input, on an end or else that belongs to no block.
  if (!stop.empty()) return core::Errorf("template: %s: unexpected {{%s}}", name, stop);
  HTMLTemplate t;
  t.name_ = std::string(name);
  // Copies of a template share this one const tree, which rendering only reads.
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(*nodes));
  return t;
}

core::Error HTMLTemplate::Execute(const Value& data, std::string& out) const {
  // A default-constructed template has no tree and renders as an empty page without an error.
  if (!nodes_) return nullptr;
  return Run(name_, *nodes_, data, out);
}

std::string HTMLEscapeString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  EscapeText(s, out);
  return out;
}

}  // namespace tmpl
