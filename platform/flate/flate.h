#pragma once
// Raw DEFLATE (RFC 1951, no zlib or gzip header).
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace flate {

constexpr int kDefaultCompression = -1;

core::Result<std::string> Deflate(std::string_view data, int level = kDefaultCompression);
// Inflates a complete stream; output beyond max_size fails instead of growing without bound.
core::Result<std::string> Inflate(std::string_view data, size_t max_size);
// Unpacks one gzip member (RFC 1952) with the same bound; a bad header, body or checksum fails.
core::Result<std::string> Gunzip(std::string_view data, size_t max_size);

}  // namespace flate
