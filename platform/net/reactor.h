#pragma once
// Where connections wait without a thread: a descriptor is watched until it has bytes to read
// (or has ended) or until a deadline, and then one call is made on the reactor's own thread.
// Calls must not block: they read what is there, and hand anything longer to a thread.
#include <cstdint>
#include <functional>

#include "platform/core/core.h"
#include "platform/core/mutex.h"

namespace net {

class Reactor {
 public:
  enum class Wake { kReady, kDeadline };
  using Callback = std::function<void(Wake)>;

  // The process's reactor, started on first use.
  static Reactor& Process();
  // One of its own, on threads threads, never ended (as the process's): for tests whose
  // reactor must not be the one the rest share.
  explicit Reactor(int threads);

  // One call of fn, on a reactor thread, once fd is readable (or hung up) or once deadline
  // passes (a zero deadline: none). The watch then ends; fn may start another. The descriptor
  // stays open until the call; false when it cannot be watched (fn is not called then).
  // With write, once fd has room to write instead; with fd -1, at the deadline only. A
  // descriptor may have one watch for bytes and one for room at once, each ended by itself.
  [[nodiscard]] bool Watch(int fd, core::Time deadline, Callback fn, bool write = false);
  // One call of fn (as at a deadline) in the next round of the thread that watches `near`, a
  // descriptor: work handed back to a connection's own loop runs where that connection's
  // reads do, and frees what they made on the thread that made it. False as for Watch.
  [[nodiscard]] bool Soon(int near, Callback fn);
  // Ends fd's watch for bytes (or for room, with write) without its call: true when one was
  // waiting, its fn then never called; false when there was none, or its call is already
  // due (it runs). Either way the direction may be watched again at once.
  bool Unwatch(int fd, bool write = false);

  // Descriptors watched now, for tests and metrics.
  size_t Watching() const;

  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;
  struct Impl;

 private:
  ~Reactor();
  Impl* impl_;
};

}  // namespace net
