#pragma once
// A thread's own object, made at the thread's first use of it and destroyed when the thread
// ends: what a thread_local of a type with a destructor would be, without the C library's
// record of that destructor. The C library takes memory for the record at the thread's first
// use, and when it has none it ends the whole process; serving threads meet their caches
// first while parsing a head, which a process out of memory must refuse and live on. Here
// the record is part of the object's own storage, so a first use needs no memory of its own.
//   constinit thread_local core::ThreadOwned<Cache> t_cache;  ...  t_cache.Get()
// The main thread's objects are not destroyed at the process's exit.
#include <new>
#include <type_traits>

namespace core {

namespace detail {
struct ThreadEnd {
  ThreadEnd* next = nullptr;
  void (*destroy)(ThreadEnd*) = nullptr;
};
// Destroys e at the calling thread's end, the last one recorded first. false: it cannot be
// recorded, and is never destroyed.
bool AtThreadEnd(ThreadEnd* e) noexcept;
}  // namespace detail

template <class T>
class ThreadOwned : private detail::ThreadEnd {
 public:
  constexpr ThreadOwned() : ThreadEnd{nullptr, &Destroy} {}
  ThreadOwned(const ThreadOwned&) = delete;
  ThreadOwned& operator=(const ThreadOwned&) = delete;

  T& Get() {
    if (!made_) [[unlikely]]
      Make();
    return *std::launder(reinterpret_cast<T*>(bytes_));
  }

 private:
  [[gnu::noinline]] void Make() {
    static_assert(std::is_trivially_destructible_v<ThreadOwned>);
    ::new (static_cast<void*>(bytes_)) T();
    made_ = true;
    // Not recorded (only when the process is out of memory), it stays made: what it holds is
    // left at the thread's end, which costs less than a cache the thread would go without.
    (void)detail::AtThreadEnd(this);
  }
  static void Destroy(detail::ThreadEnd* e) {
    auto* self = static_cast<ThreadOwned*>(e);
    self->made_ = false;
    std::launder(reinterpret_cast<T*>(self->bytes_))->~T();
  }
  alignas(T) unsigned char bytes_[sizeof(T)] = {};
  bool made_ = false;
};

}  // namespace core
