#include "local-tarvocloud/lib/mux/reactor_side.h"

#include <functional>
#include <utility>

#include "platform/net/reactor.h"

namespace local_tarvocloud::lib::mux {

namespace {

// Completions called straight from the thread that found the bytes or the room, nested: past
// this many the next step hops to the reactor, so a side that always has bytes neither grows
// the stack nor keeps its thread from the other watches.
constexpr int kInlineDepth = 8;
thread_local int inline_depth = 0;

class ReactorSide : public AsyncConn, public std::enable_shared_from_this<ReactorSide> {
 public:
  ReactorSide(net::Conn& c, int fd) : c_(c), fd_(fd), room_fd_(c.PollWriteFd()) {}

  void AsyncReadSome(char* p, size_t n, Done done) override {
    Read(std::make_shared<ReadOp>(ReadOp{shared_from_this(), p, n, std::move(done)}));
  }

  void AsyncWriteAll(std::string_view p, Done done) override {
    Write(std::make_shared<WriteOp>(WriteOp{shared_from_this(), p, 0, std::move(done), core::Time()}));
  }

  size_t TryWrite(std::string_view p, core::Error* err) override {
    *err = nullptr;
    auto k = c_.WriteNow(p);
    if (!k.ok()) {
      *err = k.error();
      return 0;
    }
    return *k;
  }

 private:
  struct ReadOp {
    std::shared_ptr<ReactorSide> self;
    char* p;
    size_t n;
    Done done;
  };
  struct WriteOp {
    std::shared_ptr<ReactorSide> self;
    std::string_view rest;
    size_t sent;
    Done done;
    core::Time waiting;  // since when it waits for room
  };

  static void Inline(const Done& done, core::Error e, size_t n) {
    inline_depth++;
    done(std::move(e), n);
    inline_depth--;
  }

  // From a reactor thread, at once: a deadline-only watch is never refused.
  static bool Hop(std::function<void()> fn) {
    return net::Reactor::Process().Watch(-1, core::Now(), [fn = std::move(fn)](net::Reactor::Wake) { fn(); });
  }

  void Read(const std::shared_ptr<ReadOp>& op) {
    if (inline_depth >= kInlineDepth && Hop([op] { op->self->Read(op); })) return;
    auto got = c_.ReadNow(op->p, op->n);
    if (got.ok()) return Inline(op->done, nullptr, *got);
    if (!core::errors::Is(got.error(), net::ErrWouldBlock)) return Inline(op->done, got.error(), 0);
    if (net::Reactor::Process().Watch(fd_, core::Time(), [op](net::Reactor::Wake) { op->self->Read(op); })) return;
    Inline(op->done, core::Errorf("read %s: the reactor refused the connection", c_.RemoteAddr()), 0);
  }

  // The rest of what was asked, a full socket waited for within what the connection's write
  // limits leave, as a blocking write would.
  void Write(const std::shared_ptr<WriteOp>& op) {
    if (inline_depth >= kInlineDepth && Hop([op] { op->self->Write(op); })) return;
    for (;;) {
      auto k = c_.WriteNow(op->rest);
      if (!k.ok()) return Inline(op->done, k.error(), op->sent);
      op->rest.remove_prefix(*k);
      op->sent += *k;
      if (op->rest.empty()) return Inline(op->done, nullptr, op->sent);
      if (*k == 0) break;
    }
    const core::Duration left = c_.WriteWaitLeft();
    if (left.Nanoseconds() <= 0)
      return Inline(op->done, core::Errorf("write %s: %w", c_.RemoteAddr(), net::ErrTimeout), op->sent);
    op->waiting = core::Now();
    if (net::Reactor::Process().Watch(
            room_fd_, op->waiting.Add(left),
            [op](net::Reactor::Wake w) {
              auto& self = *op->self;
              self.c_.WriteWaited(core::Now().Sub(op->waiting));
              if (w == net::Reactor::Wake::kDeadline)
                return Inline(op->done, core::Errorf("write %s: %w", self.c_.RemoteAddr(), net::ErrTimeout), op->sent);
              self.Write(op);
            },
            true))
      return;
    Inline(op->done, core::Errorf("write %s: the reactor refused the connection", c_.RemoteAddr()), op->sent);
  }

  net::Conn& c_;
  const int fd_, room_fd_;
};

}  // namespace

std::shared_ptr<AsyncConn> ReactorSideOf(net::Conn& c) {
  int fd = c.PollFd();
  if (fd < 0) return nullptr;
  return std::make_shared<ReactorSide>(c, fd);
}

std::shared_ptr<AsyncConn> RelaySideOf(net::Conn& c) {
  if (auto a = AsyncSideOf(c)) return a;
  return ReactorSideOf(c);
}

}  // namespace local_tarvocloud::lib::mux
