#pragma once
// A process that can start no thread, as one that has run out of them: its address space is
// held to what it maps now, and a thread's stack is new memory. For a child of its own (a
// death test), since every thread of the process is bound by it.

namespace tctest::edge {

class NoThreads {
 public:
  // Sets the limit, measured again until a probe thread fails to start (the mapping can
  // shrink between its measure and the limit).
  NoThreads();
  ~NoThreads() { (void)Release(); }
  NoThreads(const NoThreads&) = delete;
  NoThreads& operator=(const NoThreads&) = delete;
  // No thread could start once the limit was set.
  bool ok() const { return ok_; }
  // The address space as it was; false when it could not be given back.
  bool Release();

 private:
  bool ok_ = false, set_ = false;
  unsigned long old_cur_ = 0, old_max_ = 0;
};

}  // namespace tctest::edge
