// Counts heap allocations of a process for allocation-per-request figures:
//   gcc -O2 -shared -fPIC -o malloc_count.so malloc_count.c -ldl
//   LD_PRELOAD=./malloc_count.so MALLOC_COUNT_FILE=/tmp/x.count program ...
// The count (malloc, calloc, realloc, posix_memalign, aligned_alloc, memalign) is written to
// the file every 100 ms, so a bench reads it before and after a run and divides by the
// requests the run made.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_ulong count;

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
  atomic_fetch_add_explicit(&count, 1, memory_order_relaxed);
  return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = memalign(a, n);
  if (!p) return 12;
  *out = p;
  return 0;
}

static void* writer(void* arg) {
  const char* path = arg;
  for (;;) {
    char buf[32];
    int len = snprintf(buf, sizeof buf, "%lu\n", atomic_load(&count));
    // Written apart and renamed: a reader never sees the file half written.
    char tmp[4200];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!write(fd, buf, (size_t)len);
      close(fd);
      rename(tmp, path);
    }
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, NULL);
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  const char* f = getenv("MALLOC_COUNT_FILE");
  if (!f || !*f) return;
  // Per process: a child that inherits the variable writes its own file.
  static char path[4096];
  snprintf(path, sizeof path, "%s.%d", f, (int)getpid());
  pthread_t t;
  pthread_create(&t, NULL, writer, path);
  pthread_detach(t);
}
