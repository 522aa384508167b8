// A process out of memory, as its threads other than the test's own see it: malloc, calloc
// and realloc fail on them, for what the C library allocates for itself too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/http/testutil_test.h"

using http_testutil::Raw;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

extern "C" void* __libc_malloc(size_t n);
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* p, size_t n);

namespace {

std::atomic<bool> g_out_of_memory{false};
std::atomic<pid_t> g_spared{0};  // the thread that still gets memory

bool Fails() {
  return g_out_of_memory.load(std::memory_order_relaxed) && ::gettid() != g_spared.load(std::memory_order_relaxed);
}

// Until its end, no thread but the one that made it gets memory.
struct OutOfMemory {
  OutOfMemory() {
    g_spared = ::gettid();
    g_out_of_memory = true;
  }
  ~OutOfMemory() { g_out_of_memory = false; }
};

}  // namespace

extern "C" void* malloc(size_t n) { return Fails() ? nullptr : __libc_malloc(n); }
extern "C" void* calloc(size_t n, size_t size) { return Fails() ? nullptr : __libc_calloc(n, size); }
extern "C" void* realloc(void* p, size_t n) { return Fails() && n != 0 ? nullptr : __libc_realloc(p, n); }

namespace {

// In a child of its own: the reactor's threads read their first heads while no memory is
// left, as a process's fresh threads may. A thread's first use of its caches must not end the
// process: each connection is refused (503) or dropped, and once memory is back the same
// threads serve. Exits 0 when every step went as it should.
void FirstHeadsWithoutMemory() {
  ::alarm(20);
  {
    httptest::Server s([](http::ResponseWriter& w, http::Request&) { (void)w.Write("served"); });
    // Taken in while there is memory; held at once, they are spread over every reactor thread.
    constexpr size_t kConns = 8;
    std::vector<std::unique_ptr<net::Conn>> conns;
    for (size_t i = 0; i < kConns; i++) {
      auto c = net::Dial(s.Addr(), core::Second);
      if (!c.ok() || (*c)->SetReadTimeout(5 * core::Second)) std::_Exit(17);
      conns.push_back(std::move(*c));
    }
    for (int i = 0; i < 1000 && s.server().CountConns(http::ConnState::kNew) < kConns; i++)
      core::SleepFor(5 * core::Millisecond);
    if (s.server().CountConns(http::ConnState::kNew) != kConns) std::_Exit(19);
    {
      OutOfMemory out;
      for (auto& c : conns)
        if (c->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n")) std::_Exit(17);
      for (auto& c : conns) {
        std::string got;
        char buf[512];
        for (;;) {
          auto n = c->Read(buf, sizeof buf);
          // Neither answered nor dropped within the limit.
          if (!n.ok() && core::errors::Is(n.error(), net::ErrTimeout)) std::_Exit(18);
          if (!n.ok() || *n == 0) break;
          got.append(buf, *n);
        }
        if (!got.empty() && !got.starts_with("HTTP/1.1 503")) std::_Exit(12);
      }
    }
    conns.clear();
    for (size_t i = 0; i < kConns; i++)
      if (Raw(s.Addr(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").find("served") == std::string::npos)
        std::_Exit(15);
  }
  std::_Exit(0);
}

}  // namespace

#endif

TEST(OutOfMemory, AThreadsFirstHeadIsRefusedAndTheProcessLivesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator is not replaced here";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FirstHeadsWithoutMemory(), ::testing::ExitedWithCode(0), "");
#endif
}
