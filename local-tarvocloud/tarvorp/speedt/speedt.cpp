#include "local-tarvocloud/tarvorp/speedt/speedt.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/core/mutex.h"
#include "platform/core/strconv.h"
#include "platform/core/strings.h"
#include "platform/crypto/random.h"
#include "platform/log/log.h"

namespace local_tarvocloud::tarvorp::speedt {

namespace {

constexpr int64_t kDefaultSize = 10485760;
// A larger count is served as this many bytes.
constexpr int64_t kMaxSize = int64_t{1} << 30;
// Downloads at once; the rest are answered 503.
constexpr int kMaxRunning = 4;
// Random bytes made once and sent again and again: drawing every byte from the system's
// random source cost a core-second per GiB to anyone who asked. Large enough that no
// compressor on the way finds the repeats.
constexpr size_t kPoolSize = 1 << 20;
constexpr size_t kPiece = 64 * 1024;

int64_t GetIntValue(http::Request& r, std::string_view name, int64_t def) {
  auto v = r.FormValue(name);
  if (!v.ok()) return def;
  auto n = core::strconv::Atoi(core::strings::TrimSpace(*v));
  return n.ok() ? *n : def;
}

// The bytes every download sends, drawn once; a source that fails is asked again by the
// next download.
class RandomPool {
 public:
  explicit RandomPool(RandomSource source) : source_(std::move(source)) {}
  // Empty when the source gave fewer bytes than asked, which is logged.
  std::shared_ptr<const std::string> Get() {
    core::MutexLock l(mu_);
    if (pool_) return pool_;
    auto b = source_(kPoolSize);
    size_t got = b.ok() ? b->size() : 0;
    if (got != kPoolSize) {
      logging::StderrLine(core::Sprintf("read size %d not equal to toReadSize %d", got, kPoolSize));
      return nullptr;
    }
    pool_ = std::make_shared<const std::string>(std::move(*b));
    return pool_;
  }

 private:
  RandomSource source_;
  core::Mutex mu_;
  std::shared_ptr<const std::string> pool_ TC_GUARDED_BY(mu_);
};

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

http::HandlerFunc GetHandlerFunc(Done done, RandomSource source) {
  auto running = std::make_shared<std::atomic<int>>(0);
  auto random = std::make_shared<RandomPool>(source ? std::move(source) : RandomSource(crypto::RandomBytes));
  return [done, running, random](http::ResponseWriter& w, http::Request& r) {
    int64_t n = GetIntValue(r, "size", kDefaultSize);
    core::Time start = core::Now();
    if (n <= 0) {
      w.Header().Set("Content-Type", "text/plain");
      // A negative count would run for ever: refused like nothing at all.
      logging::StderrLine("size <= 0");
      w.WriteHeader(500);
      return;
    }
    if (running->fetch_add(1) >= kMaxRunning) {
      running->fetch_sub(1);
      http::Error(w, http::StatusText(503), 503);
      return;
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { n.fetch_sub(1); }
    } leave{*running};
    w.Header().Set("Content-Type", "text/plain");
    auto size = static_cast<uint64_t>(std::min(n, kMaxSize));
    auto bytes = random->Get();
    if (!bytes) {
      // Known before anything is sent: the caller is not shown an empty download as whole.
      w.WriteHeader(500);
      core::Duration elapsed = core::Now().Sub(start);
      if (done) done(elapsed, size, FormatSpeed(size, elapsed));
      return;
    }
    const std::string& pool = *bytes;
    w.WriteHeader(200);
    for (uint64_t sent = 0; sent < size;) {
      size_t at = static_cast<size_t>(sent % pool.size());
      size_t want = static_cast<size_t>(std::min<uint64_t>({size - sent, kPiece, pool.size() - at}));
      if (auto wr = w.Write(std::string_view(pool).substr(at, want)); !wr.ok()) {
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
