#pragma once
// Mutexes the compiler can reason about. A member names the mutex that guards it
// (TC_GUARDED_BY), a function the locks it needs (TC_REQUIRES) or must not hold
// (TC_EXCLUDES), two mutexes their order (TC_ACQUIRED_BEFORE), and clang's -Wthread-safety
// checks every access (scripts/threadsafety).
// Other compilers see no annotations.
//
//   core::Mutex mu_;
//   int n_ TC_GUARDED_BY(mu_) = 0;
//   ...
//   core::MutexLock lk(mu_);
//   cv_.wait(lk, [&]() TC_REQUIRES(mu_) { return n_ > 0; });  // predicates run locked
//
// The locks are std::unique_lock and std::shared_lock underneath, so condition
// variables take them as they are.
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define TC_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TC_THREAD_ANNOTATION(x)
#endif

#define TC_CAPABILITY(x) TC_THREAD_ANNOTATION(capability(x))
#define TC_SCOPED_CAPABILITY TC_THREAD_ANNOTATION(scoped_lockable)
#define TC_GUARDED_BY(x) TC_THREAD_ANNOTATION(guarded_by(x))
#define TC_PT_GUARDED_BY(x) TC_THREAD_ANNOTATION(pt_guarded_by(x))
#define TC_REQUIRES(...) TC_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TC_REQUIRES_SHARED(...) TC_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TC_EXCLUDES(...) TC_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// Lock order: a mutex declared TC_ACQUIRED_BEFORE(other) is never taken while other is held.
#define TC_ACQUIRED_BEFORE(...) TC_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define TC_ACQUIRED_AFTER(...) TC_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define TC_ACQUIRE(...) TC_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TC_ACQUIRE_SHARED(...) TC_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TC_RELEASE(...) TC_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TC_RELEASE_SHARED(...) TC_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TC_RELEASE_GENERIC(...) TC_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TC_TRY_ACQUIRE(...) TC_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TC_ASSERT_HELD(x) TC_THREAD_ANNOTATION(assert_capability(x))
#define TC_RETURN_CAPABILITY(x) TC_THREAD_ANNOTATION(lock_returned(x))
// For the few places the analysis cannot follow (a lock set chosen at run time); say why.
#define TC_NO_THREAD_SAFETY_ANALYSIS TC_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace core {

class TC_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() TC_ACQUIRE() { m_.lock(); }
  void unlock() TC_RELEASE() { m_.unlock(); }
  bool try_lock() TC_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see it.
  void AssertHeld() const TC_ASSERT_HELD(this) {}

 private:
  friend class MutexLock;
  friend class BriefMutex;
  std::mutex m_;
};

// Takes m, trying again for a moment first while it is held (see BriefMutex).
template <class M>
void LockSpinningFirst(M& m, int spins) TC_NO_THREAD_SAFETY_ANALYSIS {
  for (int i = 0; i < spins; i++) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  m.lock();
}

// For a mutex that many threads take for a few instructions at a time (a queue's): one that
// finds it held tries again for a moment before it sleeps. A sleeper costs its holder a system
// call to wake it, far more than the wait would have been.
class TC_CAPABILITY("mutex") BriefMutex : public Mutex {
 public:
  void lock() TC_ACQUIRE() { Take(); }

 private:
  friend class MutexLock;
  std::mutex& Take() {
    LockSpinningFirst(m_, kSpins);
    return m_;
  }
  static constexpr int kSpins = 100;
};

// Holds a Mutex for its scope; may be released and taken again, and waited on.
class TC_SCOPED_CAPABILITY MutexLock : public std::unique_lock<std::mutex> {
 public:
  explicit MutexLock(Mutex& m) TC_ACQUIRE(m) : std::unique_lock<std::mutex>(m.m_) {}
  explicit MutexLock(BriefMutex& m) TC_ACQUIRE(m)
      : std::unique_lock<std::mutex>(m.Take(), std::adopt_lock), brief_(&m) {}
  ~MutexLock() TC_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() TC_ACQUIRE() {
    if (brief_)
      std::unique_lock<std::mutex>::operator=(std::unique_lock<std::mutex>(brief_->Take(), std::adopt_lock));
    else
      std::unique_lock<std::mutex>::lock();
  }
  void unlock() TC_RELEASE() { std::unique_lock<std::mutex>::unlock(); }

 private:
  BriefMutex* brief_ = nullptr;
};

class TC_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TC_ACQUIRE() { m_.lock(); }
  void unlock() TC_RELEASE() { m_.unlock(); }
  void lock_shared() TC_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() TC_RELEASE_SHARED() { m_.unlock_shared(); }
  void AssertHeld() const TC_ASSERT_HELD(this) {}

 private:
  friend class WriterLock;
  friend class ReaderLock;
  std::shared_mutex m_;
};

// Holds a SharedMutex exclusively for its scope.
class TC_SCOPED_CAPABILITY WriterLock : public std::unique_lock<std::shared_mutex> {
 public:
  explicit WriterLock(SharedMutex& m) TC_ACQUIRE(m) : std::unique_lock<std::shared_mutex>(m.m_) {}
  ~WriterLock() TC_RELEASE() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void lock() TC_ACQUIRE() { std::unique_lock<std::shared_mutex>::lock(); }
  void unlock() TC_RELEASE() { std::unique_lock<std::shared_mutex>::unlock(); }
};

// Holds a SharedMutex shared for its scope.
class TC_SCOPED_CAPABILITY ReaderLock : public std::shared_lock<std::shared_mutex> {
 public:
  explicit ReaderLock(SharedMutex& m) TC_ACQUIRE_SHARED(m) : std::shared_lock<std::shared_mutex>(m.m_) {}
  ~ReaderLock() TC_RELEASE() = default;
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void lock() TC_ACQUIRE_SHARED() { std::shared_lock<std::shared_mutex>::lock(); }
  void unlock() TC_RELEASE() { std::shared_lock<std::shared_mutex>::unlock(); }
};

}  // namespace core
