#pragma once
// Go's io.Reader and io.Writer, for streamed bodies (uploads, downloads, pipes).
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace core {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(std::string_view data) = 0;
};

// Reads a whole stream into memory.
Result<std::string> ReadAll(Reader& r);
// Copies r to w until the end of r; returns the bytes copied.
Result<int64_t> Copy(Writer& w, Reader& r);

// A Reader over bytes in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view s_;
};

}  // namespace core
