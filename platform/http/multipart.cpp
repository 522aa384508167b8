#include "platform/http/multipart.h"

#include <cstring>

#include "platform/core/strings.h"

namespace http {

namespace {
// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrMessageTooLargeSentinel("multipart: message too large");
}  // namespace
constinit const core::Error& ErrMessageTooLarge = kErrMessageTooLargeSentinel.error;

namespace {

using core::strings::ToLower;

// Header names and values lose blanks and tabs only.
constexpr std::string_view kBlanks = " \t";

// Parameters of a header value: `form-data; name="a"; filename="b.txt"`.
std::map<std::string, std::string> Params(std::string_view v, std::string* media) {
  std::map<std::string, std::string> out;
  auto semi = v.find(';');
  if (media) *media = ToLower(core::strings::Trim(v.substr(0, semi), kBlanks));
  while (semi != std::string_view::npos) {
    v.remove_prefix(semi + 1);
    v = core::strings::TrimLeft(v, " ");
    auto eq = v.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = ToLower(core::strings::Trim(v.substr(0, eq), kBlanks));
    v.remove_prefix(eq + 1);
    std::string val;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      for (; i < v.size() && v[i] != '"'; i++) {
        if (v[i] == '\\' && i + 1 < v.size()) i++;
        val.push_back(v[i]);
      }
      v.remove_prefix(std::min(v.size(), i + 1));
      semi = v.find(';');
    } else {
      semi = v.find(';');
      val = core::strings::Trim(v.substr(0, semi), kBlanks);
    }
    out[key] = val;
  }
  return out;
}

}  // namespace

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  std::string media;
  auto p = Params(content_type, &media);
  if (media.rfind("multipart/", 0) != 0) return std::nullopt;
  auto it = p.find("boundary");
  if (it == p.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

MultipartReader::MultipartReader(io::Reader& body, std::string boundary, ParseCap* cap)
    : body_(body), cap_(cap), delim_("\r\n--" + boundary) {
  // The first delimiter may open the body without a line break before it.
  buf_ = "\r\n";
}

core::Error MultipartReader::Fill() {
  if (eof_) return io::ErrUnexpectedEOF;
  if (off_ > 0) {
    buf_.erase(0, off_);
    off_ = 0;
  }
  char tmp[16384];
  auto n = body_.Read(tmp, sizeof tmp);
  if (!n.ok()) return n.error();
  if (*n == 0) eof_ = true;
  buf_.append(tmp, *n);
  return nullptr;
}

// What follows a delimiter's text: "--" or optional white space and a line break
// make it a delimiter (1); anything else is content (0); -1 when more bytes are needed.
static int AfterDelimiter(std::string_view after, bool eof) {
  if (after.size() >= 2 && after.substr(0, 2) == "--") return 1;
  size_t i = 0;
  while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) i++;
  if (i + 2 <= after.size()) return after.substr(i, 2) == "\r\n" ? 1 : 0;
  if (i + 1 == after.size() && after[i] != '\r' && after[i] != '-') return 0;
  return eof ? 0 : -1;
}

core::Result<size_t> MultipartReader::Read(char* p, size_t n) {
  if (!in_part_ || part_done_) return size_t{0};
  for (;;) {
    std::string_view avail = std::string_view(buf_).substr(off_);
    size_t at = std::string_view::npos;
    bool need_more = false;
    for (size_t from = 0;;) {
      size_t cand = avail.find(delim_, from);
      if (cand == std::string_view::npos) break;
      int kind = AfterDelimiter(avail.substr(cand + delim_.size()), eof_);
      if (kind == 1) {
        at = cand;
        break;
      }
      if (kind == -1) {
        // Undecided: hand out what comes before it, then read on.
        if (cand == 0)
          need_more = true;
        else
          at = cand, need_more = true;
        break;
      }
      from = cand + 1;
    }
    if (need_more && at == std::string_view::npos) {
      if (auto err = Fill()) return err;
      continue;
    }
    if (at != std::string_view::npos) {
      if (need_more) {
        size_t k = std::min(n, at);
        std::memcpy(p, avail.data(), k);
        off_ += k;
        return k;
      }
      if (at == 0) {
        part_done_ = true;
        return size_t{0};
      }
      size_t k = std::min(n, at);
      std::memcpy(p, avail.data(), k);
      off_ += k;
      return k;
    }
    // Hold back what could be the start of a delimiter.
    size_t safe = avail.size() > delim_.size() ? avail.size() - delim_.size() : 0;
    if (safe > 0) {
      size_t k = std::min(n, safe);
      std::memcpy(p, avail.data(), k);
      off_ += k;
      return k;
    }
    if (auto err = Fill()) return err;
  }
}

core::Error MultipartReader::SkipPart() {
  char scratch[8192];
  for (;;) {
    auto n = Read(scratch, sizeof scratch);
    if (!n.ok()) return n.error();
    if (*n == 0) return nullptr;
  }
}

core::Result<std::optional<MultipartReader::Part>> MultipartReader::NextPart() {
  if (finished_) return std::optional<Part>();
  if (in_part_) {
    TC_CHECK(SkipPart());
  } else if (!started_) {
    started_ = true;
    // Skip the preamble up to the first delimiter.
    for (;;) {
      std::string_view avail = std::string_view(buf_).substr(off_);
      auto at = avail.find(delim_);
      if (at != std::string_view::npos) {
        off_ += at;
        break;
      }
      if (avail.size() > delim_.size()) off_ += avail.size() - delim_.size();
      if (auto err = Fill()) return core::Errorf("multipart: NextPart: %w", err);
    }
  }
  // At a delimiter: "--" ends the body, else the rest of the line is padding.
  while (buf_.size() - off_ < delim_.size() + 2)
    if (auto err = Fill()) return core::Errorf("multipart: NextPart: %w", err);
  off_ += delim_.size();
  if (buf_.compare(off_, 2, "--") == 0) {
    finished_ = true;
    in_part_ = false;
    return std::optional<Part>();
  }
  for (;;) {
    auto eol = buf_.find("\r\n", off_);
    if (eol != std::string::npos) {
      off_ = eol + 2;
      break;
    }
    if (auto err = Fill()) return core::Errorf("multipart: NextPart: %w", err);
  }
  // The part's head, up to an empty line. A head of empty-valued lines costs a few bytes a
  // line to send and far more to hold: the lines are counted as they are kept.
  ParseCap own(kMaxPartHeaderLines);
  ParseCap& cap = cap_ ? *cap_ : own;
  if (cap_ && !cap_->Take()) return ErrTooManyParts;
  Part part;
  for (;;) {
    auto eol = buf_.find("\r\n", off_);
    if (eol == std::string::npos) {
      if (buf_.size() - off_ > (1 << 20)) return core::errors::New("multipart: part header too large");
      if (auto err = Fill()) return core::Errorf("multipart: NextPart: %w", err);
      continue;
    }
    std::string_view line = std::string_view(buf_).substr(off_, eol - off_);
    off_ = eol + 2;
    if (line.empty()) break;
    auto [name, value, found] = core::strings::Cut(line, ":");
    if (!found) return core::Errorf("multipart: malformed MIME header line: %s", line);
    if (!cap.Take()) return ErrTooManyParts;
    part.header.Add(std::string(core::strings::Trim(name, kBlanks)), std::string(core::strings::Trim(value, kBlanks)));
  }
  auto disp = Params(part.header.Get("Content-Disposition"), nullptr);
  part.form_name = disp["name"];
  part.file_name = disp["filename"];
  // The content starts here; the "\r\n" before the next delimiter is not part of it.
  in_part_ = true;
  part_done_ = false;
  return std::optional<Part>(std::move(part));
}

core::Result<MultipartForm> ReadMultipartForm(io::Reader& body, std::string boundary, int64_t max_bytes,
                                              ParseCap* cap) {
  MultipartReader mr(body, std::move(boundary), cap);
  MultipartForm form;
  int64_t used = 0;
  for (;;) {
    auto p = mr.NextPart();
    if (!p.ok()) return p.error();
    if (!*p) return form;
    std::string content;
    char buf[16384];
    for (;;) {
      auto n = mr.Read(buf, sizeof buf);
      if (!n.ok()) return n.error();
      if (*n == 0) break;
      used += static_cast<int64_t>(*n);
      if (used > max_bytes) return ErrMessageTooLarge;
      content.append(buf, *n);
    }
    if ((*p)->form_name.empty()) continue;
    if ((*p)->file_name.empty()) {
      form.value[(*p)->form_name].push_back(std::move(content));
    } else {
      form.file[(*p)->form_name].push_back({(*p)->file_name, std::move((*p)->header), std::move(content)});
    }
  }
}

}  // namespace http
