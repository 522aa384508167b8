#include "platform/http/spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "platform/core/fmt.h"
#include "platform/core/mutex.h"

namespace http {

namespace {
core::Error Errno(std::string_view what) { return core::Errorf("http: %s: %s", what, std::strerror(errno)); }

// The tests' hooks on writes and reads: looked at without the lock while none is set.
struct Hook {
  std::atomic<bool> set{false};
  core::Mutex mu;
  std::shared_ptr<const std::function<void()>> fn TC_GUARDED_BY(mu);

  void Set(std::function<void()> f) {
    core::MutexLock l(mu);
    fn = f ? std::make_shared<const std::function<void()>>(std::move(f)) : nullptr;
    set.store(fn != nullptr, std::memory_order_release);
  }
  void Run() {
    if (!set.load(std::memory_order_acquire)) return;
    std::shared_ptr<const std::function<void()>> f;
    {
      core::MutexLock l(mu);
      f = fn;
    }
    if (f) (*f)();
  }
};
Hook g_write_hook, g_read_hook;

// A piece of a spilled body read ahead for a loop.
constexpr size_t kReadPiece = kSpillPiece;
// Enough for a disk to be kept busy, few enough that thousands of bodies hold no more.
constexpr size_t kSpillThreads = 4;

}  // namespace

core::TaskPool& SpillThreads() {
  static auto* pool = new core::TaskPool("http-spill", kSpillThreads, 5 * core::Second);  // never destroyed
  return *pool;
}

void SpillFile::SetWriteHookForTests(std::function<void()> hook) { g_write_hook.Set(std::move(hook)); }
void SpillFile::SetReadHookForTests(std::function<void()> hook) { g_read_hook.Set(std::move(hook)); }

core::Error SpillFile::Open(std::string dir) {
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
  }
  fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ >= 0) return nullptr;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string path = dir + "/body-XXXXXX";
  fd_ = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd_ < 0) return Errno("making a file for a spilled body");
  if (::unlink(path.c_str()) != 0) return Errno("unlinking a spilled body's file");
  return nullptr;
}

void SpillFile::Fail() {
  failed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lease_.Release();
}

core::Error SpillFile::Append(const char* p, size_t n) {
  if (size() + static_cast<int64_t>(n) > want_) return core::errors::New("http: spilled body past its length");
  g_write_hook.Run();
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errno("writing a spilled body");
    if (w == 0) return core::errors::New("http: writing a spilled body: no room");
    p += w;
    n -= static_cast<size_t>(w);
    size_.fetch_add(w, std::memory_order_release);
  }
  return nullptr;
}

core::Result<size_t> SpillFile::Read(char* p, size_t n) {
  const int64_t at = read_.load(std::memory_order_relaxed);
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size() - at));
  if (n == 0) return size_t{0};
  g_read_hook.Run();
  for (;;) {
    ssize_t r = ::pread(fd_, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errno("reading a spilled body");
    if (r == 0) return core::errors::New("http: reading a spilled body: cut short");
    read_.store(at + r, std::memory_order_release);
    return static_cast<size_t>(r);
  }
}

SpillPieces::Piece SpillPieces::Fresh() {
  if (spare_.p) {
    Piece p = std::move(spare_);
    spare_ = {};
    p.n = 0;
    return p;
  }
  return Piece{std::make_unique_for_overwrite<char[]>(piece_), 0};
}

char* SpillPieces::Room(size_t* n) {
  if (pieces_.empty() || pieces_.back().n == piece_) pieces_.push_back(Fresh());
  Piece& last = pieces_.back();
  *n = piece_ - last.n;
  return last.p.get() + last.n;
}

void SpillPieces::Put(const char* p, size_t n) {
  while (n > 0) {
    size_t room;
    char* at = Room(&room);
    const size_t k = std::min(room, n);
    std::memcpy(at, p, k);
    Filled(k);
    p += k;
    n -= k;
  }
}

core::Error SpillPieces::Write(SpillFile& f, std::shared_ptr<const void> keep, std::function<void()> done) {
  if (writing_ || pieces_.empty()) return core::errors::New("http: no piece of a spilled body to write");
  flight_->piece = std::move(pieces_.front());
  pieces_.pop_front();
  flight_->err = nullptr;
  writing_ = true;
  auto write = [fl = flight_, file = &f, keep = std::move(keep), done = std::move(done)] {
    fl->err = file->Append(fl->piece.p.get(), fl->piece.n);
    done();
  };
  core::Error refused;
  try {
    if (SpillThreads().TryPost(std::move(write))) return nullptr;
    refused = core::errors::New("the system refused a thread");
  } catch (const std::exception& e) {
    refused = core::errors::New(e.what());
  }
  // Not started, and never to be: the caller gives the body up, and whatever waits for the
  // write stays waiting until it does.
  return refused;
}

core::Error SpillPieces::Wrote(size_t* n) {
  writing_ = false;
  const size_t k = flight_->piece.n;
  held_ -= k;
  if (n) *n = k;
  if (!spare_.p) spare_ = std::move(flight_->piece);
  flight_->piece = {};
  return std::move(flight_->err);
}

core::Error SpillPieces::WriteHere(SpillFile& f) {
  if (writing_) return core::errors::New("http: a spilled body written twice at once");
  while (!pieces_.empty()) {
    Piece& p = pieces_.front();
    if (auto e = f.Append(p.p.get(), p.n)) return e;
    held_ -= p.n;
    if (!spare_.p) spare_ = std::move(p);
    pieces_.pop_front();
  }
  return nullptr;
}

namespace {

class SpilledBody final : public io::Reader {
 public:
  SpilledBody(std::shared_ptr<SpillFile> f, std::shared_ptr<BodyBudget::Share> share) : st_(std::make_shared<State>()) {
    st_->file = std::move(f);
    st_->share = std::move(share);
  }
  core::Result<size_t> Read(char* p, size_t n) override {
    core::MutexLock l(st_->mu);
    // A piece being read for a loop comes first.
    st_->cv.wait(l, [this]() TC_REQUIRES(st_->mu) { return !st_->reading; });
    if (st_->err) return st_->err;
    if (st_->off < st_->len) return st_->Take(p, n);
    return st_->file->Read(p, n);
  }
  bool Wakes() override { return true; }
  core::Result<size_t> ReadOrWake(char* p, size_t n, std::function<void()> wake) override {
    std::shared_ptr<State> st = st_;
    {
      core::MutexLock l(st->mu);
      if (st->err) return st->err;
      if (st->off < st->len) return st->Take(p, n);
      if (st->reading) {
        st->wake = std::move(wake);
        return io::ErrNotReady;
      }
      if (n == 0 || st->file->unread() == 0) return size_t{0};
      // The piece is memory a peer made this end hold, as a body read whole is.
      const size_t want =
          st->Lease(static_cast<size_t>(std::min(st->file->unread(), static_cast<int64_t>(kReadPiece))));
      if (want == 0) return st->err = ErrBodyBudget;
      st->piece = std::make_unique_for_overwrite<char[]>(want);
      st->want = want;
      st->reading = st->calling = true;
      st->wake = std::move(wake);
    }
    // Off the loop: the disk may be slow, and the loop serves others meanwhile.
    bool started = false;
    try {
      started = SpillThreads().TryPost([st] { st->ReadPiece(); });
    } catch (const std::exception&) {
    }
    core::MutexLock l(st->mu);
    st->calling = false;
    if (!started) {
      st->reading = false;
      st->wake = nullptr;
      st->Drop();
      return st->err = core::errors::New("http: no thread to read a spilled body");
    }
    if (st->reading) return io::ErrNotReady;
    // Done before the start returned: its wake was not called, and the read goes on here.
    st->wake = nullptr;
    if (st->err) return st->err;
    return st->Take(p, n);
  }

 private:
  struct State {
    ~State() { Drop(); }
    core::Mutex mu;
    std::condition_variable cv;
    // Read by the pool's task alone while reading is set.
    std::shared_ptr<SpillFile> file;
    std::unique_ptr<char[]> piece;
    size_t want = 0;
    std::shared_ptr<BodyBudget::Share> share;
    // What piece holds of the memory budget.
    size_t leased = 0;
    size_t off TC_GUARDED_BY(mu) = 0, len TC_GUARDED_BY(mu) = 0;
    bool reading TC_GUARDED_BY(mu) = false;
    // Within ReadOrWake's start of the read: its end calls no wake.
    bool calling TC_GUARDED_BY(mu) = false;
    core::Error err TC_GUARDED_BY(mu);
    std::function<void()> wake TC_GUARDED_BY(mu);

    // Leases a piece of at most n bytes, a smaller one when the budget has no room for n; its
    // size, 0 when none fits.
    size_t Lease(size_t n) {
      auto& b = BodyBudget::Process();
      leased = static_cast<size_t>(TakeSome(static_cast<int64_t>(n), kLeastSpillPiece, [&](int64_t k) {
        return share ? b.Take(k, *share) : b.Take(k, file->client());
      }));
      return leased;
    }
    // The piece leaves memory, and its lease goes back.
    void Drop() {
      piece.reset();
      want = 0;
      if (leased == 0) return;
      auto& b = BodyBudget::Process();
      const auto k = static_cast<int64_t>(leased);
      leased = 0;
      if (share)
        b.Give(k, *share);
      else
        b.Give(k, file->client());
    }
    size_t Take(char* p, size_t n) TC_REQUIRES(mu) {
      n = std::min(n, len - off);
      std::memcpy(p, piece.get() + off, n);
      off += n;
      if (off == len) {
        off = len = 0;
        Drop();
      }
      return n;
    }
    void ReadPiece() {
      auto n = file->Read(piece.get(), want);
      Done(n.ok() ? nullptr : n.error(), n.ok() ? *n : 0);
    }
    void Done(core::Error e, size_t n = 0) {
      std::function<void()> wake;
      {
        core::MutexLock l(mu);
        reading = false;
        off = 0;
        len = n;
        if (n == 0) Drop();
        if (e) err = std::move(e);
        if (!calling) wake = std::move(this->wake);
        cv.notify_all();
      }
      if (wake) wake();
    }
  };
  std::shared_ptr<State> st_;
};

}  // namespace

std::unique_ptr<io::Reader> NewSpilledBody(std::shared_ptr<SpillFile> f, std::shared_ptr<BodyBudget::Share> share) {
  return std::make_unique<SpilledBody>(std::move(f), std::move(share));
}

}  // namespace http
