#pragma once
// A download speed test: the caller names a byte count ("size") and gets that many random
// bytes as fast as the connection takes them; the user hears how long it took.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/core/core.h"
#include "platform/http/request.h"

namespace local_tarvocloud::tarvorp::speedt {

using Done = std::function<void(core::Duration elapsed, uint64_t size, const std::string& speed)>;

// n bytes from a cryptographic random source.
using RandomSource = std::function<core::Result<std::string>(size_t n)>;

// 10 MiB when "size" is absent or no number; sizes of 0 or less get 500, and so does a
// download whose random bytes could not be had (the system's source unless given).
http::HandlerFunc GetHandlerFunc(Done done, RandomSource source = nullptr);

// "512.000000 b/s", "2.000000 Kib/s", then Mib/s and Gib/s.
std::string FormatSpeed(uint64_t size, core::Duration elapsed);

}  // namespace local_tarvocloud::tarvorp::speedt
