#pragma once
// A body on disk while it waits: an unlinked file (nothing is left behind, however the exchange
// ends), its bytes leased of the process's spill budget (BodyBudget::Spill) in the client's
// share before a byte of it is written. The HTTP/1.1 and HTTP/2 servers spill request bodies
// they read whole for their handlers, and HTTP/2 replies the peer's window holds back.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/core/go.h"
#include "platform/core/result.h"
#include "platform/http/budget.h"
#include "platform/io/io.h"

namespace http {

class SpillFile {
 public:
  explicit SpillFile(std::string client) : lease_(BodyBudget::Spill(), std::move(client)) {}
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() { Fail(); }
  // False when the budget (or the client's share) has no room for length bytes.
  bool Lease(int64_t length) {
    want_ = length;
    return lease_.Grow(length);
  }
  // A body of unknown length takes room as it comes, n more bytes at a time: false when there
  // is none.
  bool Reserve(int64_t n) {
    if (!lease_.Grow(n)) return false;
    want_ += n;
    return true;
  }
  // Makes the file in dir (empty: $TMPDIR, else /tmp).
  core::Error Open(std::string dir);
  bool open() const { return fd_ >= 0; }
  // The file could not be made or written: it goes, and what is left of the body is dropped as
  // it comes, to be refused once whole.
  void Fail();
  bool failed() const { return failed_; }
  // What has come of the body, written or (once the file failed) dropped.
  int64_t came() const { return came_; }
  void Came(size_t n) { came_ += static_cast<int64_t>(n); }
  // Writes n bytes past what the file holds, within what was leased.
  core::Error Append(const char* p, size_t n);
  int64_t size() const { return size_.load(std::memory_order_acquire); }
  int64_t want() const { return want_; }
  // Whose share of the budgets the body counts against (net::ShareKey; empty: none).
  const std::string& client() const { return lease_.client(); }
  // What the reader has not read of what the file holds.
  int64_t unread() const { return size() - read_.load(std::memory_order_acquire); }
  // The next bytes for the reader; 0 at the end of what the file holds. One reader at a time,
  // which may read on another thread while the writer appends (a reply read back while its
  // handler still writes).
  core::Result<size_t> Read(char* p, size_t n);

  // Tests only: called before each Append writes, on the writing thread, where a test holds
  // the write as a slow disk would. Null: none.
  static void SetWriteHookForTests(std::function<void()> hook);
  // Tests only: the same before each Read reads.
  static void SetReadHookForTests(std::function<void()> hook);

 private:
  int fd_ = -1;
  bool failed_ = false;
  int64_t want_ = 0, came_ = 0;
  // Each written by one side (the writer, the reader) and looked at by the other.
  std::atomic<int64_t> size_{0}, read_{0};
  BodyLease lease_;
};

// The size of the pieces a spilled body is written and read in.
inline constexpr size_t kSpillPiece = 64 << 10;
// The least piece a spilled body's or reply's reader reads back while the body budget has no room
// for a whole one.
inline constexpr size_t kLeastSpillPiece = 4 << 10;

// A spilled request body on its way to its file, a piece at a time, so that the loop reading it
// never waits for the disk: the loop fills pieces, and the first one goes to the file on
// SpillThreads() (Write) while the next ones fill, one write at a time. What memory holds
// meanwhile (held) is the caller's to bound: a loop stops reading, or opens no window, past it.
// A write in flight keeps its piece (and what the caller gives it to keep) until it ends, so the
// pieces may go at any time.
class SpillPieces {
 public:
  explicit SpillPieces(size_t piece = kSpillPiece) : piece_(piece), flight_(std::make_shared<Flight>()) {}
  SpillPieces(const SpillPieces&) = delete;
  SpillPieces& operator=(const SpillPieces&) = delete;
  // Room for the next bytes, *n of them: the last piece's, or a new piece's once it is full.
  char* Room(size_t* n);
  // n bytes were put at Room().
  void Filled(size_t n) {
    pieces_.back().n += n;
    held_ += n;
  }
  // Copies n bytes in, in as many pieces as they fill.
  void Put(const char* p, size_t n);
  // Bytes in memory that the file does not have yet, the piece being written included.
  size_t held() const { return held_; }
  // Bytes the next write takes (the first piece's), and whether that piece is full.
  size_t first() const { return pieces_.empty() ? 0 : pieces_.front().n; }
  bool full() const { return !pieces_.empty() && pieces_.front().n == piece_; }
  bool writing() const { return writing_; }
  // Writes the first piece, full or not, past what f holds, on SpillThreads(); done runs there
  // once it is written, and Wrote then tells how it went. f, and whatever done needs, must live
  // until done has run: keep holds them. An error when no thread would take it: nothing is
  // written then, and the pieces stay writing (the body is to be given up).
  core::Error Write(SpillFile& f, std::shared_ptr<const void> keep, std::function<void()> done);
  // After done, on the loop: the write's bytes (n) leave memory, and its error.
  core::Error Wrote(size_t* n = nullptr);
  // Writes all that memory holds to f on the calling thread (one that may wait for the disk),
  // none being written.
  core::Error WriteHere(SpillFile& f);

 private:
  struct Piece {
    std::unique_ptr<char[]> p;
    size_t n = 0;
  };
  // Shared with the write in flight.
  struct Flight {
    Piece piece;
    core::Error err;
  };
  Piece Fresh();
  size_t piece_;
  std::deque<Piece> pieces_;
  // A piece written, kept for the next: most bodies cycle through two.
  Piece spare_;
  std::shared_ptr<Flight> flight_;
  size_t held_ = 0;
  bool writing_ = false;
};

// The few threads the servers' loops hand their spilled bodies' disk work to (a piece to write,
// a piece to read), in order: a slow disk holds up these and no loop, and bodies coming at once
// hold no thread each.
core::TaskPool& SpillThreads();

// What the reader has not read of a body whole in its file, as a reader that a loop may relay
// (io::Reader::Wakes): each piece of it is read from the disk on SpillThreads(), never on the
// loop, and one piece at most waits in memory. That piece is leased of BodyBudget::Process() in
// the file's client's share (through share, the caller's count of it, when given) from its read
// until it is taken or the reader goes: past the budget the read fails with ErrBodyBudget, as a
// body held in memory does. The file goes with the reader, and its lease of the spill budget
// with it (once nothing else keeps it: a write of it that has ended may).
std::unique_ptr<io::Reader> NewSpilledBody(std::shared_ptr<SpillFile> f,
                                           std::shared_ptr<BodyBudget::Share> share = nullptr);

}  // namespace http
