#include "platform/core/thread_owned.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace core::detail {
namespace {

// The thread's objects, the last one made first. One made here that one destroyed before it
// uses again is recorded anew, and the C library calls this again for it.
void EndThread(void* last) {
  for (auto* e = static_cast<ThreadEnd*>(last); e;) {
    ThreadEnd* next = e->next;
    e->destroy(e);
    e = next;
  }
}

pthread_key_t g_key;
bool g_key_made = false;

// Before the program's other objects, so the key is among the process's first: a thread
// keeps its values for the first 32 keys in itself, and setting one takes no memory.
[[gnu::constructor(101)]] void MakeKey() {
  if (::pthread_key_create(&g_key, EndThread) != 0) {
    std::fputs("core: no thread key for thread-owned objects\n", stderr);
    std::abort();
  }
  g_key_made = true;
}

}  // namespace

bool AtThreadEnd(ThreadEnd* e) noexcept {
  if (!g_key_made) return false;
  e->next = static_cast<ThreadEnd*>(::pthread_getspecific(g_key));
  return ::pthread_setspecific(g_key, e) == 0;
}

}  // namespace core::detail
