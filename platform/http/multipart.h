#pragma once
// multipart/form-data bodies: a streaming part reader and the parsed form.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/http/header.h"
#include "platform/http/parsecap.h"
#include "platform/io/io.h"

namespace http {

// The boundary parameter of a multipart Content-Type, or nothing for another type.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

class MultipartReader {
 public:
  struct Part {
    Header header;
    std::string form_name;  // name="..." of Content-Disposition
    std::string file_name;  // filename="...", "" for plain fields
  };

  // A part's head holds at most this many lines when no cap is given.
  static constexpr int64_t kMaxPartHeaderLines = 100;

  // With a cap, every part and every line of its head is taken from it (ErrTooManyParts
  // past it); without one each head is held to kMaxPartHeaderLines.
  MultipartReader(io::Reader& body, std::string boundary, ParseCap* cap = nullptr);
  // The next part's head; nullopt after the last part. The previous part's unread
  // bytes are skipped.
  core::Result<std::optional<Part>> NextPart();
  // Reads the current part's content; 0 at its end.
  core::Result<size_t> Read(char* p, size_t n);

 private:
  core::Error Fill();
  core::Error SkipPart();

  io::Reader& body_;
  ParseCap* cap_;
  std::string delim_;  // "\r\n--boundary"
  std::string buf_;
  size_t off_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool in_part_ = false;
  bool part_done_ = false;
  bool finished_ = false;
};

struct FileHeader {
  std::string filename;
  Header header;
  std::string content;
  int64_t Size() const { return static_cast<int64_t>(content.size()); }
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> value;
  std::map<std::string, std::vector<FileHeader>> file;
};

extern const core::Error& ErrMessageTooLarge;  // "multipart: message too large"

// Reads a whole form, keeping at most max_bytes of fields and files in memory; with a cap,
// its parts and their head lines are taken from it.
core::Result<MultipartForm> ReadMultipartForm(io::Reader& body, std::string boundary, int64_t max_bytes,
                                              ParseCap* cap = nullptr);

}  // namespace http
