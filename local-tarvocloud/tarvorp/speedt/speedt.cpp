#include "local-tarvocloud/tarvorp/speedt/speedt.h"

#include <algorithm>

#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"

namespace local_tarvocloud::tarvorp::speedt {

namespace {

constexpr int64_t kDefaultSize = 10485760;
// One download costs the relay a thread and the machine CPU for as long as it runs: a
// larger count is served as this many bytes.
constexpr int64_t kMaxSize = int64_t{1} << 30;
constexpr size_t kBuffer = 32 * 1024;

int64_t GetIntValue(http::Request& r, std::string_view name, int64_t def) {
  auto v = r.FormValue(name);
  if (!v.ok()) return def;
  auto n = core::strconv::Atoi(core::strings::TrimSpace(*v));
  return n.ok() ? *n : def;
}

}  // namespace

std::string FormatSpeed(uint64_t size, core::Duration elapsed) {
  double seconds = static_cast<double>(elapsed.Nanoseconds() / 1000000000) +
                   static_cast<double>(elapsed.Nanoseconds() % 1000000000) / 1e9;
  double v = static_cast<double>(size) / seconds;
  if (v < 1024) return core::Sprintf("%f b/s", v);
  if (v < 1048576) return core::Sprintf("%f Kib/s", v / 1024);
  if (v < 1073741824) return core::Sprintf("%f Mib/s", v / 1048576);
  return core::Sprintf("%f Gib/s", v / 1073741824);
}

http::HandlerFunc GetHandlerFunc(Done done) {
  return [done](http::ResponseWriter& w, http::Request& r) {
    int64_t n = GetIntValue(r, "size", kDefaultSize);
    core::Time start = core::Now();
    w.Header().Set("Content-Type", "text/plain");
    if (n <= 0) {
      // A negative count would run for ever: refused like nothing at all.
      logging::StderrLine("size <= 0");
      w.WriteHeader(500);
      return;
    }
    w.WriteHeader(200);
    auto size = static_cast<uint64_t>(std::min(n, kMaxSize));
    for (uint64_t sent = 0; sent < size;) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, kBuffer));
      auto bytes = crypto::RandomBytes(want);
      if (!bytes.ok() || bytes->size() != want) {
        logging::StderrLine(
            core::Sprintf("read size %d not equal to toReadSize %d", bytes.ok() ? bytes->size() : 0, want));
        break;
      }
      if (auto wr = w.Write(*bytes); !wr.ok()) {
        logging::StderrLine(core::Sprintf("download write: %v", wr.error()));
        break;
      }
      sent += want;
    }
    core::Duration elapsed = core::Now().Sub(start);
    if (done) done(elapsed, size, FormatSpeed(size, elapsed));
  };
}

}  // namespace local_tarvocloud::tarvorp::speedt
