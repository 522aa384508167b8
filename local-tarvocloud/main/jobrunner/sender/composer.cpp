/*
 * Loads HTML templates and logos from a directory tree and assembles each e-mail as one MIME
 * string. Compose first rejects line breaks in header values, then builds the HTML text, then
 * writes the nested parts: the mixed container holds an alternative one with the plain text and a
 * related one, the related one holds the HTML and its logo, and attachments follow at the mixed
 * level. Plain text and HTML choose between 7bit and base64 separately. New fills the template and
 * logo maps, and Compose only reads them.
 */
#include "local-tarvocloud/main/jobrunner/sender/composer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "platform/core/lines.h"
#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/json/json.h"

namespace local_tarvocloud::main::jobrunner::sender {

namespace {

namespace cm = ::local_tarvocloud::model;
using tmpl::Value;

// "/srv/mail/welcome//" gives "welcome", and "/" alone gives an empty name.
std::string BaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Errorf("open %s: no such file or directory", path);
  std::stringstream ss;
  // An empty file sets the fail bit on ss, not on f, so it comes back as an empty string and not
  // as an error.
  ss << f.rdbuf();
  if (f.bad()) return core::Errorf("read %s: input/output error", path);
  return ss.str();
}

// Recurses depth first and stops at the first failure, leaving c partly filled; New then drops it.
// Only the last directory name goes into a key, so "/srv/mail/welcome/en.html" is stored as
// "welcome/en.html" however deep it lies.
core::Error Walk(const std::string& dir, EmailBodyComposer& c) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return core::Errorf("open %s: no such file or directory", dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  // readdir gives no fixed order. Sorting makes the result repeatable when two files map to the
  // same key.
  std::sort(names.begin(), names.end());
  const std::string holder = BaseName(dir);
  for (const auto& n : names) {
    std::string path = dir + "/" + n;
    struct stat st;
    // lstat does not follow links, so a linked directory is not entered and a linked .html file is
    // not a regular file and is skipped.
    if (::lstat(path.c_str(), &st) != 0) return core::Errorf("lstat %s: no such file or directory", path);
    if (S_ISDIR(st.st_mode)) {
      TC_CHECK(Walk(path, c));
      continue;
    }
    // The length must exceed 5, so a file named just ".html" is no template.
    bool html = S_ISREG(st.st_mode) && n.size() > 5 && n.compare(n.size() - 5, 5, ".html") == 0;
    bool logo = core::strings::ToLower(n) == "logo.png";
    if (!html && !logo) continue;
    auto text = ReadFile(path);
    if (!text.ok()) return text.error();
    if (html) {
      std::string key = holder + "/" + n;
      auto t = tmpl::HTMLTemplate::Parse(key, *text);
      if (!t.ok()) return t.error();
      // When two directories share a name and both hold this file, the one walked later replaces
      // the earlier one.
      c.templates.insert_or_assign(key, std::move(*t));
    } else {
      // Encoded once at load time, so Compose only has to break the text into lines.
      c.logos[holder] = crypto::Base64Encode(*text);
    }
  }
  return nullptr;
}

bool ASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// True when the text cannot go out as 7bit: it has a byte of 0x80 or above, or a line of more than
// 990 characters. Only a line feed ends a line here, so a carriage return counts towards the
// length.
bool NeedsBase64(std::string_view s) {
  if (!ASCII(s)) return true;
  // SMTP refuses lines over 998 characters.
  size_t run = 0;
  for (char ch : s) {
    run = ch == '\n' ? 0 : run + 1;
    if (run > 990) return true;
  }
  return false;
}

std::string Base64Lines(std::string_view data) {
  std::string b = crypto::Base64Encode(data), out;
  // Each line ends with CRLF, the last one too. Empty data gives no lines at all.
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

// The plain body as it goes into the HTML part: escaped, line feeds as breaks.
std::string BodyAsHTML(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); i++) {
    char ch = body[i];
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
      case '\r':
        // In a CRLF pair the carriage return is dropped and the line feed writes the break, so
        // "a\r\nb" becomes "a<br>b" with one break. A carriage return on its own still gives a
        // break.
        if (i + 1 < body.size() && body[i + 1] == '\n') break;
        out += "<br>";
        break;
      case '\n':
        out += "<br>";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// A missing domain, user id or description becomes an empty Value, so a template can tell it from
// a zero or an empty text.
Value DomainValue(const std::optional<cm::Domain>& d) {
  if (!d) return Value();
  return Value::Record({{"ID", Value::Int(d->ID)},
                        {"UserID", d->UserID ? Value::Int(*d->UserID) : Value()},
                        {"Name", Value::Text(d->Name)},
                        {"Description", d->Description ? Value::Text(*d->Description) : Value()},
                        {"MmSize", Value::Int(d->MmSize)},
                        {"EmailLimitPerDay", Value::Int(d->EmailLimitPerDay)},
                        {"EventLimit", Value::Int(d->EventLimit)},
                        {"Type", Value::Text(d->Type)}});
}

// The record keys are the names that templates refer to, so renaming one here breaks the templates
// using it. A missing domain list becomes an empty Value, while a present list with no entries
// stays a list.
Value VarsValue(const cm::TemplateVars& v) {
  std::vector<Value> domains;
  if (v.DomainsWithDetails)
    for (const auto& d : *v.DomainsWithDetails)
      domains.push_back(Value::Record({{"DomainLink", Value::HTML(d.DomainLink)},
                                       {"Domain", DomainValue(d.Domain)},
                                       {"RoleName", Value::Text(d.RoleName)},
                                       {"IsRoleNew", Value::Bool(d.IsRoleNew)}}));
  return Value::Record({{"OTP", Value::Text(v.OTP)},
                        {"ConfirmLink", Value::Text(v.ConfirmLink)},
                        {"Domain", Value::Text(v.Domain)},
                        {"DomainsWithDetails", v.DomainsWithDetails ? Value::List(std::move(domains)) : Value()},
                        {"IsAnyNewRole", Value::Bool(v.IsAnyNewRole)},
                        {"Assigner", Value::Text(v.Assigner)},
                        {"Unassigner", Value::Text(v.Unassigner)},
                        {"Role", Value::Text(v.Role)},
                        {"Email", Value::Text(v.Email)},
                        {"Password", Value::Text(v.Password)}});
}

std::string QuotedString(std::string_view s);

std::string Mailbox(const std::string& name, const std::string& addr, size_t used) {
  if (name.empty()) return "<" + addr + ">";
  return (ASCII(name) ? QuotedString(name) : EncodeHeaderWord(name, used)) + " <" + addr + ">";
}

// An ASCII display name as a quoted string: only the quote and the backslash are escaped,
// everything else ("Tom & Jerry") is written as it is.
std::string QuotedString(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// The file name parameter of an attachment: quoted when ASCII, else as an extended
// parameter (UTF-8, percent-encoded), since encoded words are not allowed inside quotes.
std::string FileNameParam(std::string_view name) {
  if (ASCII(name)) return "filename=" + QuotedString(name);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "filename*=UTF-8''";
  for (char ch : name) {
    auto b = static_cast<unsigned char>(ch);
    bool plain = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                 std::string_view("!#$&+-.^_`|~").find(ch) != std::string_view::npos;
    // Bytes outside this set, such as spaces and those of UTF-8 sequences, are written as two hex
    // digits: "é.pdf" becomes filename*=UTF-8''%C3%A9.pdf, since é is the bytes C3 A9.
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string Wrap76(std::string_view b) {
  std::string out;
  for (size_t i = 0; i < b.size(); i += 76) out += std::string(b.substr(i, 76)) + "\r\n";
  return out;
}

// An attachment's base64 as received, unless a line of it is too long for SMTP: then the
// same text in 76-character lines.
std::string Fitted(std::string_view b) {
  size_t run = 0, longest = 0;
  for (char ch : b) {
    // Either line ending resets the run, so text that already came in short lines is returned
    // untouched.
    run = (ch == '\n' || ch == '\r') ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  if (longest <= 990) return std::string(b);
  // Old breaks are removed first, otherwise the new lines would come out uneven. One line of 2000
  // characters becomes 26 lines of 76 and a last one of 24.
  std::string bare;
  for (char ch : b)
    if (ch != '\r' && ch != '\n') bare += ch;
  std::string out = Wrap76(bare);
  // A run over 990 guarantees at least one wrapped line, so there is a final CRLF to cut off.
  out.resize(out.size() - 2);  // the caller ends the part
  return out;
}

// RFC 5322's date, in UTC.
std::string MailDate(core::Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The fields must be taken after the change to UTC, because the +0000 below is fixed text.
  core::Time u = t.UTC();
  auto f = u.Fields();
  return core::Sprintf("%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[static_cast<int>(u.Weekday())], f.day,
                       kMonths[f.month - 1], f.year, f.hour, f.minute, f.second);
}

}  // namespace

std::string EncodeHeaderWord(std::string_view text, size_t used) {
  if (ASCII(text)) return std::string(text);
  // Words of at most 75 characters, split between whole UTF-8 characters.
  constexpr size_t kWord = 75 - 12;  // "=?UTF-8?B?" and "?="
  // Base64 turns 3 bytes into 4 characters, so 63 characters hold 15 groups, or 45 bytes. These
  // become 60 characters, and with the 12 of the frame a word has 72.
  const size_t max_bytes = kWord / 4 * 3;
  std::string out;
  size_t i = 0;
  (void)used;
  while (i < text.size()) {
    // The end is moved back while it points at a UTF-8 continuation byte. With 60 bytes of
    // two-byte characters the limit of 45 falls inside a character, so the first word takes 44
    // bytes.
    size_t end = std::min(text.size(), i + max_bytes);
    while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end--;
    // A line break followed by a space folds the header; without the space the next word would
    // start a new header line.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + crypto::Base64Encode(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Trailing slashes are cut so that joined paths hold no doubled ones; a path of "/" is kept.
core::Result<EmailBodyComposer> EmailBodyComposer::New(const std::string& path) {
  EmailBodyComposer c;
  std::string root = path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (core::Error err = Walk(root, c)) return core::Errorf("error init smtp sender with error: %v", err);
  return c;
}

// Returns the whole message or an error, never a partial message. The order of the headers and
// delimiters below is the structure of the message, so each container has to be closed after its
// last part and before its parent.
core::Result<std::string> EmailBodyComposer::Compose(const model::Email& e, const Envelope& env) const {
  // A line break in a header value would end that header and turn the rest into headers or body,
  // so such values are refused before anything is built.
  if (core::HasLineBreak(e.Subject)) return core::errors::New("line break in the subject");
  if (e.FileAttachments)
    for (const auto& a : *e.FileAttachments)
      if (core::HasLineBreak(a.FileName) || core::HasLineBreak(a.ContentType) ||
          a.FileName.find('"') != std::string::npos)
        return core::Errorf("bad attachment name or type %q", a.FileName);
  for (const auto& h : {env.from, env.from_name, env.to, env.message_id})
    if (core::HasLineBreak(h)) return core::errors::New("line break in a header");

  const std::string body = e.Body.value_or("");
  // The HTML text first: a missing template fails before anything is written.
  std::string html;
  if (!body.empty()) html += "\r\n" + BodyAsHTML(body) + "\r\n";
  if (e.TemplateID) {
    auto it = templates.find(*e.TemplateID);
    // The id must equal a stored key, directory and extension included: "welcome/en.html" is
    // found, "welcome/en" is not.
    if (it == templates.end()) return core::Errorf("no template found for %s", *e.TemplateID);
    // Without VarsPayload the template runs with the default values of this struct.
    cm::TemplateVars vars;
    if (e.VarsPayload) TC_CHECK(json::Unmarshal(*e.VarsPayload, vars));
    // html already holds the escaped body at this point, so an e-mail may carry both a body and a
    // template.
    TC_CHECK(it->second.Execute(VarsValue(vars), html));
  }

  std::string m;
  m += core::Sprintf("Content-Type: multipart/mixed; boundary=\"%s\"\r\n", kMixed);
  m += "Subject: " + EncodeHeaderWord(e.Subject, 9) + "\r\n";
  m += "From: " + Mailbox(env.from_name, env.from, 6) + "\r\n";
  m += "To: <" + env.to + ">\r\n";
  m += "Date: " + MailDate(env.date) + "\r\n";
  m += "Message-ID: <" + env.message_id + ">\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += core::Sprintf("\r\n--%s\r\n", kMixed);
  m += core::Sprintf("Content-Type: multipart/alternative; boundary=\"%s\"\r\n", kAlternative);
  m += core::Sprintf("\r\n--%s\r\n", kAlternative);
  m += "Content-Type: text/plain; charset=UTF-8; format=flowed\r\n";
  // The transfer encoding is picked from the content and must match how the text is written right
  // after it.
  if (NeedsBase64(body)) {
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "\r\n" + Base64Lines(body);
  } else {
    m += "Content-Transfer-Encoding: 7bit\r\n";
    if (!body.empty()) m += "\r\n" + body + "\r\n";
  }
  m += core::Sprintf("\r\n--%s\r\n", kAlternative);
  m += core::Sprintf("Content-Type: multipart/related; boundary=\"%s\"\r\n", kRelated);
  m += core::Sprintf("\r\n--%s\r\n", kRelated);
  m += "Content-Type: text/html; charset=UTF-8\r\n";
  // Checked on the finished HTML, as the template can bring in non-ASCII text or long lines even
  // when the body has none.
  if (NeedsBase64(html)) {
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    m += Base64Lines(html);
  } else {
    m += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    m += html;
  }
  if (e.TemplateID && !e.TemplateID->empty()) {
    const std::string& id = *e.TemplateID;
    // The part before the slash is the directory, so "welcome/en.html" looks for the logo of
    // "welcome". A directory without a logo just gets no image part.
    auto logo = logos.find(id.substr(0, id.find('/')));
    if (logo != logos.end()) {
      m += core::Sprintf("\r\n--%s\r\n", kRelated);
      m += "Content-Type: image/png; name=\"logo.png\"\r\n";
      m += "Content-Disposition: inline; filename=\"logo.png\"\r\n";
      // HTML in the same related container can show the image through "cid:logo.png", so this id
      // has to stay as the templates write it.
      m += "Content-ID: <logo.png>\r\n";
      m += "Content-Transfer-Encoding: base64\r\n";
      // In 76-character lines: one long line is refused by servers past 998 characters.
      m += "\r\n" + Wrap76(logo->second);
    }
  }
  // The closing delimiters run from the inside out. The mixed container stays open, as the
  // attachments are its parts.
  m += core::Sprintf("\r\n--%s--\r\n", kRelated);
  m += core::Sprintf("\r\n--%s--\r\n", kAlternative);
  if (e.FileAttachments) {
    for (const auto& a : *e.FileAttachments) {
      m += core::Sprintf("\r\n--%s\r\n", kMixed);
      m += "Content-Type: " + a.ContentType + "; charset=\"utf-8\"\r\n";
      m += "Content-Transfer-Encoding: base64\r\n";
      m += "Content-Disposition: attachment;" + FileNameParam(a.FileName) + "\r\n";
      // The content is sent as base64 text already received in that form; encoding it again would
      // corrupt the file.
      m += "\r\n" + Fitted(a.Base64Content) + "\r\n";
    }
  }
  m += core::Sprintf("\r\n--%s--\r\n", kMixed);
  return m;
}

}  // namespace local_tarvocloud::main::jobrunner::sender
