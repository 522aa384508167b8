// The only translation unit of the multiplexer that sees Asio: the I/O threads, strands,
// timers and the socket-backed byte connections.
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/ssl.hpp>
// Asio's TLS code is compiled here, once for the program.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <pthread.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/ssl/impl/src.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "local-tarvocloud/lib/mux/conn.h"
#include "platform/core/mutex.h"
#include "platform/net/net.h"

namespace local_tarvocloud::lib::mux {

namespace asio = boost::asio;

namespace {
thread_local bool t_io_thread = false;
std::atomic<uint64_t> g_blocking_on_io{0};
std::atomic<void (*)(const char*)> g_blocking_hook{nullptr};
}  // namespace

bool detail::OnIoThread() { return t_io_thread; }
uint64_t BlockingCallsOnIoThreads() { return g_blocking_on_io.load(std::memory_order_relaxed); }
void OnBlockingCallOnIoThread(void (*hook)(const char* what)) { g_blocking_hook.store(hook); }
void detail::NoteBlockingCall(const char* what) {
  if (!t_io_thread) return;
  g_blocking_on_io.fetch_add(1, std::memory_order_relaxed);
  if (auto hook = g_blocking_hook.load()) hook(what);
}
using tcp = asio::ip::tcp;

namespace {
// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kErrEOFSentinel("EOF");
}  // namespace
constinit const core::Error& ErrEOF = kErrEOFSentinel.error;

namespace {

// Process-wide I/O threads, one event loop each, never torn down so nothing outlives
// them at exit. A connection stays on one loop, so its reads and writes never hand work
// across loops, and a loop with one thread wakes no idle sibling for every handler.
class IoPool {
 public:
  IoPool() {
    unsigned n = std::thread::hardware_concurrency() / 2;
    if (n < 2) n = 2;
    if (n > 8) n = 8;
    held_.reset(new std::atomic<int>[n]{});
    busy_.reset(new std::atomic<int>[n]{});
    clocks_.reset(new std::atomic<clockid_t>[n]{});
    last_cpu_.assign(n, 0);
    for (unsigned i = 0; i < n; i++) {
      auto* ctx = new asio::io_context(1);
      guards_.push_back(new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor()));
      ctxs_.push_back(ctx);
      auto* clock = &clocks_[i];
      core::Go("mux-io", [ctx, clock] {
        t_io_thread = true;
        clockid_t c;
        if (pthread_getcpuclockid(pthread_self(), &c) == 0) clock->store(c, std::memory_order_release);
        ctx->run();
      });
    }
  }
  // The next loop, round robin among those holding the fewest sessions and, of those, the
  // least busy of late: a session's loop thread carries every frame of its connection, and
  // a connection in full flow most of a thread, so other work keeps off both while another
  // loop is freer (two busy connections of one relayed download otherwise shared a thread
  // one time in a few while others idled).
  asio::io_context& ctx() {
    size_t n = ctxs_.size();
    Sample();
    auto rank = [&](size_t i) {
      return std::pair(held_[i].load(std::memory_order_relaxed), busy_[i].load(std::memory_order_relaxed));
    };
    auto low = rank(0);
    for (size_t i = 1; i < n; i++) low = std::min(low, rank(i));
    // The turn moves on past the others, so the freer loops share the work evenly.
    size_t i = 0;
    for (size_t k = 0; k < n; k++) {
      i = next_.fetch_add(1, std::memory_order_relaxed) % n;
      if (rank(i) <= low) break;
    }
    // Until the next sample tells, each new strand counts for an eighth of a core: a burst
    // of them spreads over the loops instead of piling onto the one idle a moment ago.
    busy_[i].fetch_add(kPerQuarter / 2, std::memory_order_relaxed);
    return *ctxs_[i];
  }
  void Hold(const asio::io_context& c, int delta) {
    for (size_t i = 0; i < ctxs_.size(); i++)
      if (ctxs_[i] == &c) held_[i].fetch_add(delta, std::memory_order_relaxed);
  }

 private:
  std::vector<asio::io_context*> ctxs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>*> guards_;
  std::atomic<unsigned> next_{0};
  std::unique_ptr<std::atomic<int>[]> held_;
  // How busy each loop's thread was over the last sample, in quarters of a core (finer
  // differences are noise, and loops about as idle share new strands in turn), times
  // kPerQuarter, plus what the strands placed on it since count for.
  std::unique_ptr<std::atomic<int>[]> busy_;
  std::unique_ptr<std::atomic<clockid_t>[]> clocks_;
  static constexpr int64_t kSampleNs = 20'000'000;
  static constexpr int kPerQuarter = 4;
  core::Mutex sample_mu_;
  int64_t last_ns_ TC_GUARDED_BY(sample_mu_) = 0;
  std::vector<int64_t> last_cpu_ TC_GUARDED_BY(sample_mu_);

  static int64_t Nanos(clockid_t c) {
    timespec ts{};
    if (clock_gettime(c, &ts) != 0) return -1;
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  // The threads' CPU time since the last sample, taken at most every kSampleNs by
  // whichever caller comes first; the others use the figures as they are.
  void Sample() {
    int64_t now = Nanos(CLOCK_MONOTONIC);
    if (!sample_mu_.try_lock()) return;
    SampleLocked(now);
    sample_mu_.unlock();
  }
  void SampleLocked(int64_t now) TC_REQUIRES(sample_mu_) {
    if (now - last_ns_ < kSampleNs) return;
    int64_t span = now - last_ns_;
    last_ns_ = now;
    for (size_t i = 0; i < ctxs_.size(); i++) {
      clockid_t c = clocks_[i].load(std::memory_order_acquire);
      int64_t cpu = c ? Nanos(c) : -1;
      if (cpu < 0) continue;
      int64_t used = cpu - last_cpu_[i];
      last_cpu_[i] = cpu;
      busy_[i].store(static_cast<int>(used * 4 / span) * kPerQuarter, std::memory_order_relaxed);
    }
  }
};

IoPool& Pool() {
  static IoPool* p = new IoPool();
  return *p;
}

using StrandExec = asio::strand<asio::io_context::executor_type>;

// Calls a kept job; its operation's block is the job's own room (jobAlloc).
struct jobCall {
  Strand::Job* j;
  void operator()() const { j->Run(); }
};
template <class T>
struct jobAlloc;
template <class T>
struct isJobOp : std::false_type {};
template <class A, class O>
struct isJobOp<asio::detail::executor_op<asio::detail::binder0<asio::allocator_binder<jobCall, jobAlloc<void>>>, A, O>>
    : std::true_type {};
// A post to a strand wraps the job in a work dispatcher: a handler with an allocator bound
// has an associated executor of its own as far as Asio can tell.
template <class E, class A, class O>
struct isJobOp<
    asio::detail::executor_op<asio::detail::work_dispatcher<asio::allocator_binder<jobCall, jobAlloc<void>>, E>, A, O>>
    : std::true_type {};
template <class T>
struct isInvokerOp : std::false_type {};
template <class E, class A, class O>
struct isInvokerOp<asio::detail::executor_op<asio::detail::strand_executor_service::invoker<E>, A, O>>
    : std::true_type {};
// The job's operation goes in the job's room, and the operation that schedules the strand
// when the post finds it idle in the job's invoker room: both are freed before the strand
// runs anything (Asio moves the handler out first), so before the job runs. Anything else
// built with it goes to Asio's thread cache and never touches the job: the strand's
// invoker keeps a copy of this allocator while it runs other jobs, but posts itself again
// with Asio's own allocator, after the job may be gone.
template <class T>
struct jobAlloc {
  using value_type = T;
  Strand::Job* j;
  explicit jobAlloc(Strand::Job* job) : j(job) {}
  template <class U>
  jobAlloc(const jobAlloc<U>& o) : j(o.j) {}
  T* allocate(size_t n) {
    if constexpr (isJobOp<T>::value) {
      static_assert(sizeof(T) <= Strand::Job::kRoom && alignof(T) <= alignof(std::max_align_t));
      // Taken while a post of the job waits would be the owner's fault; a block of its own
      // keeps that safe.
      if (n == 1 && !j->room_taken.exchange(true, std::memory_order_acquire)) return reinterpret_cast<T*>(j->room);
    }
    if constexpr (isInvokerOp<T>::value) {
      static_assert(sizeof(T) <= Strand::Job::kInvokerRoom && alignof(T) <= alignof(std::max_align_t));
      if (n == 1 && !j->invoker_taken.exchange(true, std::memory_order_acquire))
        return reinterpret_cast<T*>(j->invoker_room);
    }
    return asio::recycling_allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if constexpr (isJobOp<T>::value) {
      // Freed before the job runs (Asio moves the handler out first), on whichever thread.
      if (static_cast<void*>(p) == j->room) return j->room_taken.store(false, std::memory_order_release);
    }
    if constexpr (isInvokerOp<T>::value) {
      if (static_cast<void*>(p) == j->invoker_room) return j->invoker_taken.store(false, std::memory_order_release);
    }
    asio::recycling_allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const jobAlloc<U>& o) const {
    return j == o.j;
  }
  template <class U>
  bool operator!=(const jobAlloc<U>& o) const {
    return j != o.j;
  }
};

class StrandImpl : public Strand {
 public:
  StrandImpl() : ex_(asio::make_strand(Pool().ctx())) {}
  // On the loop of another strand.
  struct Beside {};
  StrandImpl(Beside, const StrandImpl& near) : ex_(asio::make_strand(near.ex_.get_inner_executor())) {}
  const asio::io_context& loop() const { return ex_.get_inner_executor().context(); }
  void Post(std::function<void()> fn) override { asio::post(ex_, std::move(fn)); }
  void PostJob(Job& j) override { asio::post(ex_, asio::bind_allocator(jobAlloc<void>(&j), jobCall{&j})); }
  bool InThisThread() const override { return ex_.running_in_this_thread(); }
  const StrandExec& ex() const { return ex_; }

 private:
  StrandExec ex_;
};

class TimerImpl : public Timer {
 public:
  explicit TimerImpl(StrandImpl& s) : t_(s.ex()) {}
  void Start(core::Duration d, std::function<void(bool)> fn) override {
    t_.expires_after(std::chrono::nanoseconds(d.Nanoseconds()));
    t_.async_wait([fn = std::move(fn)](const boost::system::error_code& ec) { fn(!ec); });
  }
  void Cancel() override { t_.cancel(); }

 private:
  asio::steady_timer t_;
};

core::Error FromCode(const boost::system::error_code& ec) {
  if (!ec) return nullptr;
  if (ec == asio::error::eof) return ErrEOF;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return net::ErrClosed;
  if (ec.category() == boost::system::system_category()) return core::errors::New(net::ErrnoText(ec.value()));
  return core::errors::New(ec.message());
}

// A block for one socket operation of a connection at a time (its read or wait, or its
// write), taken on the connection's strand and given back on whichever thread ends the
// operation. A connection closed and gone first leaves the block to its operation, which
// frees it once it ends (aborted operations end after the socket is gone).
template <size_t N>
class opRoom {
 public:
  // The owner only, never after Leave.
  void* Take(size_t n, size_t align) {
    int s = kFree;
    if (n > N || align > alignof(std::max_align_t) ||
        !state_.compare_exchange_strong(s, kTaken, std::memory_order_acquire))
      return nullptr;
    return b_;
  }
  // From any thread; false when p is not the room's block, which the room's address tells
  // without reading it (it may be gone by then).
  static bool Give(opRoom* r, void* p) {
    if (p != static_cast<void*>(r)) return false;
    int s = kTaken;
    if (!r->state_.compare_exchange_strong(s, kFree, std::memory_order_acq_rel)) delete r;  // left meanwhile
    return true;
  }
  // The owner goes: the room goes now, or with its operation's end.
  static void Leave(opRoom* r) {
    int s = r->state_.load(std::memory_order_acquire);
    for (;;) {
      if (s == kFree) {
        if (r->state_.compare_exchange_weak(s, kGone, std::memory_order_acq_rel)) return delete r;
      } else if (r->state_.compare_exchange_weak(s, kLeft, std::memory_order_acq_rel)) {
        return;
      }
    }
  }

 private:
  static constexpr int kFree = 0, kTaken = 1, kLeft = 2, kGone = 3;
  // First, so that the block's address is the room's.
  alignas(std::max_align_t) unsigned char b_[N];
  std::atomic<int> state_{kFree};
};
// The socket's own operations, which the room serves: what else a handler's allocator builds
// (the completion's hop onto the strand) may outlive the room and goes to Asio's cache.
template <class T>
struct isSocketOp : std::false_type {};
template <class B, class H, class E>
struct isSocketOp<asio::detail::reactive_socket_recv_op<B, H, E>> : std::true_type {};
template <class B, class H, class E>
struct isSocketOp<asio::detail::reactive_socket_send_op<B, H, E>> : std::true_type {};
template <class H, class E>
struct isSocketOp<asio::detail::reactive_wait_op<H, E>> : std::true_type {};
template <class T, size_t N>
struct roomAlloc {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = roomAlloc<U, N>;
  };
  opRoom<N>* r;
  explicit roomAlloc(opRoom<N>* room) : r(room) {}
  template <class U>
  roomAlloc(const roomAlloc<U, N>& o) : r(o.r) {}
  T* allocate(size_t n) {
    if constexpr (isSocketOp<T>::value)
      if (void* p = r->Take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    return asio::recycling_allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    if constexpr (isSocketOp<T>::value)
      if (opRoom<N>::Give(r, p)) return;
    asio::recycling_allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const roomAlloc<U, N>& o) const {
    return r == o.r;
  }
  template <class U>
  bool operator!=(const roomAlloc<U, N>& o) const {
    return r != o.r;
  }
};
using readRoom = opRoom<256>;
using writeRoom = opRoom<512>;

// A short list of pieces held by value, so that a write's operation holds its own copy
// with no block of its own.
struct fewBufs {
  static constexpr size_t kMax = 16;
  using value_type = asio::const_buffer;
  using const_iterator = const asio::const_buffer*;
  std::array<asio::const_buffer, kMax> b;
  size_t n = 0;
  const_iterator begin() const { return b.data(); }
  const_iterator end() const { return b.data() + n; }
};

template <class Socket>
class SocketConn : public ByteConn {
 public:
  explicit SocketConn(std::unique_ptr<StrandImpl> s) : strand_(std::move(s)), sock_(strand_->ex()) {}
  SocketConn(std::unique_ptr<StrandImpl> s, Socket sock) : strand_(std::move(s)), sock_(std::move(sock)) { Remember(); }
  Strand& strand() override { return *strand_; }
  Socket& sock() { return sock_; }
  // Hands the strand and the socket over (nothing may be outstanding on them).
  std::pair<std::unique_ptr<StrandImpl>, Socket> Release() { return {std::move(strand_), std::move(sock_)}; }
  void Remember() {
    fd_ = sock_.is_open() ? static_cast<int>(sock_.native_handle()) : -1;
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Socket, tcp::socket>) {
      auto l = sock_.local_endpoint(ec);
      if (!ec) local_ = net::JoinHostPort(l.address().to_string(), std::to_string(l.port()));
      auto r = sock_.remote_endpoint(ec);
      if (!ec) remote_ = net::JoinHostPort(r.address().to_string(), std::to_string(r.port()));
      sock_.set_option(tcp::no_delay(true), ec);
    }
  }

  ~SocketConn() override {
    // An operation still out keeps its room until it ends.
    readRoom::Leave(rroom_);
    writeRoom::Leave(wroom_);
  }
  void ReadSome(char* p, size_t n, Done done) override {
    sock_.async_read_some(asio::buffer(p, n),
                          asio::bind_allocator(roomAlloc<void, 256>(rroom_),
                                               [done = std::move(done)](const boost::system::error_code& ec,
                                                                        size_t got) { done(FromCode(ec), got); }));
  }
  void Write(std::vector<std::string_view> bufs, Done done) override {
    auto fin = asio::bind_allocator(
        roomAlloc<void, 512>(wroom_),
        [done = std::move(done)](const boost::system::error_code& ec, size_t n) { done(FromCode(ec), n); });
    if (bufs.size() <= fewBufs::kMax) {
      // The list rides in the write's operation, which the connection's room holds.
      fewBufs b;
      for (auto v : bufs) b.b[b.n++] = asio::const_buffer(v.data(), v.size());
      KeptWriteLists::Put(bufs, kKeptWriteList);
      asio::async_write(sock_, b, std::move(fin));
      return;
    }
    std::vector<asio::const_buffer> b;
    b.reserve(bufs.size());
    for (auto v : bufs) b.emplace_back(v.data(), v.size());
    KeptWriteLists::Put(bufs, kKeptWriteList);
    asio::async_write(sock_, b, std::move(fin));
  }
  bool CanTrySend() const override { return true; }
  size_t TrySend(const std::vector<std::string_view>& bufs, core::Error* err) override {
    *err = nullptr;
    iovec iov[8];
    size_t k = std::min<size_t>(bufs.size(), 8);
    for (size_t i = 0; i < k; i++) iov[i] = {const_cast<char*>(bufs[i].data()), bufs[i].size()};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = k;
    for (;;) {
      ssize_t n = ::sendmsg(sock_.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) *err = core::errors::New(net::ErrnoText(errno));
      return 0;
    }
  }
  bool CanWaitWritable() const override { return true; }
  void WaitWritable(std::chrono::steady_clock::time_point deadline) override {
    int fd = fd_.load();
    if (fd < 0) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // Close shuts the socket down before closing it, which ends the wait.
    pollfd p{fd, POLLOUT, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
  }
  int PollFd() const override { return fd_.load(); }
  bool CanTryRead() const override { return true; }
  bool ShortReadDrains() const override { return true; }
  void WaitReadable(std::function<void(core::Error)> done) override {
    sock_.async_wait(
        Socket::wait_read,
        asio::bind_allocator(roomAlloc<void, 256>(rroom_),
                             [done = std::move(done)](const boost::system::error_code& ec) { done(FromCode(ec)); }));
  }
  size_t TryRead(char* p, size_t n, core::Error* err) override {
    boost::system::error_code ec;
    if (!sock_.non_blocking()) sock_.non_blocking(true, ec);
    size_t got = ec ? 0 : sock_.read_some(asio::buffer(p, n), ec);
    *err = ec == asio::error::would_block || ec == asio::error::try_again ? nullptr : FromCode(ec);
    return got;
  }
  size_t TryReadV(const ReadBuf* bufs, size_t count, core::Error* err) override {
    *err = nullptr;
    iovec iov[4];
    size_t k = std::min<size_t>(count, 4), want = 0;
    for (size_t i = 0; i < k; i++) {
      iov[i] = {bufs[i].p, bufs[i].n};
      want += bufs[i].n;
    }
    if (want == 0) return 0;
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = k;
    for (;;) {
      ssize_t n = ::recvmsg(sock_.native_handle(), &m, MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        *err = ErrEOF;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EBADF)
        *err = net::ErrClosed;
      else if (errno != EAGAIN && errno != EWOULDBLOCK)
        *err = core::errors::New(net::ErrnoText(errno));
      return 0;
    }
  }
  void Close() override {
    boost::system::error_code ec;
    sock_.shutdown(Socket::shutdown_both, ec);
    fd_ = -1;
    sock_.close(ec);
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::unique_ptr<StrandImpl> strand_;
  Socket sock_;
  // One read-side operation (a read or a wait) and one write are outstanding at a time.
  readRoom* rroom_ = new readRoom();
  writeRoom* wroom_ = new writeRoom();
  // The socket's descriptor for waiters off the strand; -1 once closed.
  std::atomic<int> fd_{-1};
  std::string local_, remote_;
};

using TCPConn = SocketConn<tcp::socket>;
using LocalConn = SocketConn<asio::local::stream_protocol::socket>;

class TCPListener : public Listener {
 public:
  TCPListener() : strand_(std::make_unique<StrandImpl>()), acc_(strand_->ex()) {}
  core::Error Open(std::string_view address) {
    auto hp = net::SplitHostPort(address);
    if (!hp.ok()) return hp.error();
    boost::system::error_code ec;
    auto host = hp->first.empty() ? std::string("0.0.0.0") : hp->first;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return core::Errorf("listen tcp %s: %s", address, ec.message());
    tcp::endpoint ep(addr, static_cast<uint16_t>(std::stoi(hp->second.empty() ? "0" : hp->second)));
    acc_.open(ep.protocol(), ec);
    if (!ec) acc_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc_.bind(ep, ec);
    if (!ec) acc_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return core::Errorf("listen tcp %s: %s", address, FromCode(ec).Message());
    auto l = acc_.local_endpoint(ec);
    addr_ = net::JoinHostPort(l.address().to_string(), std::to_string(l.port()));
    return nullptr;
  }

  core::Result<std::unique_ptr<ByteConn>> Accept() override {
    auto st = std::make_unique<StrandImpl>();
    auto sock = AcceptSocket(*st);
    if (!sock.ok()) return sock.error();
    return std::unique_ptr<ByteConn>(std::make_unique<TCPConn>(std::move(st), std::move(*sock)));
  }

  core::Result<tcp::socket> AcceptSocket(StrandImpl& st) {
    detail::NoteBlockingCall("Listener::Accept");
    auto ex = st.ex();
    struct {
      core::Mutex mu;
      std::condition_variable cv;
      bool done TC_GUARDED_BY(mu) = false;
      boost::system::error_code res TC_GUARDED_BY(mu);
      std::optional<tcp::socket> out TC_GUARDED_BY(mu);
    } w;
    asio::post(strand_->ex(), [&] {
      if (closed_) {
        core::MutexLock l(w.mu);
        w.res = asio::error::operation_aborted;
        w.done = true;
        w.cv.notify_all();
        return;
      }
      acc_.async_accept(ex, [&](const boost::system::error_code& ec, tcp::socket s) {
        core::MutexLock l(w.mu);
        w.res = ec;
        if (!ec) w.out.emplace(std::move(s));
        w.done = true;
        w.cv.notify_all();
      });
    });
    core::MutexLock l(w.mu);
    w.cv.wait(l, [&]() TC_REQUIRES(w.mu) { return w.done; });
    if (w.res) {
      if (w.res == asio::error::operation_aborted || w.res == asio::error::bad_descriptor) return net::ErrClosed;
      return FromCode(w.res);
    }
    return std::move(*w.out);
  }

  core::Error Close() override {
    detail::NoteBlockingCall("Listener::Close");
    struct {
      core::Mutex mu;
      std::condition_variable cv;
      bool done TC_GUARDED_BY(mu) = false;
    } w;
    asio::post(strand_->ex(), [&] {
      closed_ = true;
      boost::system::error_code ec;
      acc_.close(ec);
      core::MutexLock l(w.mu);
      w.done = true;
      w.cv.notify_all();
    });
    core::MutexLock l(w.mu);
    w.cv.wait(l, [&]() TC_REQUIRES(w.mu) { return w.done; });
    return nullptr;
  }
  std::string Addr() const override { return addr_; }

 private:
  std::unique_ptr<StrandImpl> strand_;
  tcp::acceptor acc_;
  bool closed_ = false;  // on the strand
  std::string addr_;
};

// TLS driven straight over the non-blocking socket: OpenSSL reads and writes the socket
// itself, so plaintext it already holds, or bytes already at the socket, are read without
// waiting for a turn of the loop, and a sender on an idle connection encrypts and writes
// at once. One lock covers every call on the SSL object, which the strand (reads, queued
// writes) and senders (TrySend) share. The handshake starts at once and operations asked
// for before it ends wait for it. The state is held by every pending operation, so
// dropping the connection mid-operation frees nothing in use.
constexpr size_t kRecord = 16384;  // the largest TLS record's plaintext

enum class SslOutcome { Done, WantRead, WantWrite, Failed };

std::string SslText(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  if (!reason) return "tls error";
  std::string out = reason;
  if (const char* lib = ERR_lib_error_string(code)) out += std::string(" (") + lib + ")";
  return out;
}

// Before every SSL call: what Classify reads afterwards is that call's alone.
void ClearErrors() {
  ERR_clear_error();
  errno = 0;
}

// What the SSL call that returned ret came to; right after it, under the state's lock.
SslOutcome Classify(SSL* ssl, int ret, core::Error* err) {
  int saved_errno = errno;
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_NONE:
      return SslOutcome::Done;
    case SSL_ERROR_WANT_READ:
      return SslOutcome::WantRead;
    case SSL_ERROR_WANT_WRITE:
      return SslOutcome::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
      *err = ErrEOF;
      return SslOutcome::Failed;
    case SSL_ERROR_SYSCALL: {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (code != 0)
        *err = core::errors::New(SslText(code));
      else if (saved_errno != 0)
        *err = core::errors::New(net::ErrnoText(saved_errno));
      else
        *err = ErrEOF;
      return SslOutcome::Failed;
    }
    default: {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      // A peer that drops the connection without a close notice has ended it all the same.
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        *err = ErrEOF;
      else
        *err = core::errors::New(SslText(code));
      return SslOutcome::Failed;
    }
  }
}

// The ciphertext's way to and from the socket, for the BIO inside SSL calls (so under the
// state's lock). One system call reads up to kWireIn, and OpenSSL's reads of a record's
// header and body are served from it: with its own read-ahead it moved what was left of
// its buffer to the front before every record, and read less a call. During a push the
// records OpenSSL seals gather in the pusher's batch and go out kBatch at a time instead
// of a system call each. Bytes the socket did not take wait in out, ahead of anything newer.
constexpr size_t kWireIn = 256 * 1024;
constexpr size_t kBatch = 64 * 1024;
// Sealed bytes a connection leaves to a sender thread at most; past it the sealing thread
// waits for that queue (not for the socket), so a fast writer holds no more than this.
constexpr size_t kOutMax = 512 * 1024;
// Bytes a receiver thread reads ahead of the connection's reader at most.
constexpr size_t kInMax = 1024 * 1024;

// Threads that send what a long push seals while the thread that pushes seals on: over the
// loopback a send costs about what sealing its bytes does, and a stream whose writer did
// both moved about half of what sealing alone can. A connection's bytes go out from one of
// them at a time, in order.
struct SendThreads {
  SendThreads() : guard(ctx.get_executor()) {
    unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
    for (unsigned i = 0; i < n; i++) core::Go("tls-io", [this] { ctx.run(); });
  }
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
};
asio::io_context& SendLoop() {
  static SendThreads* t = new SendThreads();
  return t->ctx;
}

// Sends what the socket takes of p; the fault's errno, or 0 (also when it took less).
int SendSome(int fd, const char* p, size_t n, size_t* sent) {
  *sent = 0;
  while (*sent < n) {
    ssize_t r = ::send(fd, p + *sent, n - *sent, MSG_NOSIGNAL);
    if (r >= 0) {
      *sent += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    break;
  }
  return 0;
}

struct Wire {
  int fd = -1;
  // Dropped whenever it runs dry with nothing more at the socket: an idle connection holds none.
  std::unique_ptr<char[]> in;
  size_t in_pos = 0, in_end = 0;
  // The batch a push seals into (kBatch bytes), kept while records flow.
  std::unique_ptr<char[]> batch_buf;
  char* batch = nullptr;  // set while a push runs
  size_t batch_len = 0;
  bool batch_behind = false;  // the batch began while a sender thread was sending
  bool offload = false;  // long pushes may leave their batches to a sender thread
  // Starts the sender thread on out (set by the connection; under omu).
  std::function<void()> start_sender;
  // Reads may come from a receiver thread (allowed, and the handshake over): once a read
  // finds the socket fuller than one read takes, it reads ahead while the reader opens.
  bool recv_off = false;
  std::function<void()> start_receiver;  // under omu

  // Sealed bytes not yet at the socket, in order: whole batches a push handed over (no
  // copy) and what the socket did not take.
  struct Piece {
    std::unique_ptr<char[]> p;
    size_t off = 0, len = 0, cap = 0;
  };
  // Shared with the sender thread; taken inside the state's lock, never around it. While
  // no sender thread runs, only the holder of the state's lock sends, and only once out is
  // empty; while one runs, only it sends.
  mutable core::Mutex omu;
  std::deque<Piece> out TC_GUARDED_BY(omu);
  size_t out_bytes TC_GUARDED_BY(omu) = 0;
  // Batches the sender thread has sent and buffers the reader has emptied, for the next
  // ones while the flow lasts (Trim lets them go).
  std::vector<std::unique_ptr<char[]>> spare TC_GUARDED_BY(omu);
  std::vector<std::unique_ptr<char[]>> in_spare TC_GUARDED_BY(omu);
  static constexpr size_t kSpares = kOutMax / kBatch + 2, kInSpares = kInMax / kWireIn + 2;
  static std::unique_ptr<char[]> Pop(std::vector<std::unique_ptr<char[]>>& v) {
    if (v.empty()) return nullptr;
    auto p = std::move(v.back());
    v.pop_back();
    return p;
  }
  static void Keep(std::vector<std::unique_ptr<char[]>>& v, std::unique_ptr<char[]> p, size_t cap) {
    if (p && v.size() < cap) v.push_back(std::move(p));
  }
  bool sending TC_GUARDED_BY(omu) = false;
  bool closed TC_GUARDED_BY(omu) = false;
  bool close_left TC_GUARDED_BY(omu) = false;  // the socket's close waits for the sender or receiver thread
  int err TC_GUARDED_BY(omu) = 0;              // a send's fault, kept for the calls after it
  // Writers waiting for room in out while the sender thread empties it.
  std::vector<std::function<void(core::Error)>> room TC_GUARDED_BY(omu);
  // What a receiver thread read (kWireIn buffers), in order, and how its reads ended.
  std::deque<Piece> inq TC_GUARDED_BY(omu);
  size_t inq_bytes TC_GUARDED_BY(omu) = 0;
  bool receiving TC_GUARDED_BY(omu) = false;
  bool in_full_stop TC_GUARDED_BY(omu) = false;  // stopped with kInMax unread, not at a dry socket
  bool in_ended TC_GUARDED_BY(omu) = false;
  int in_err TC_GUARDED_BY(omu) = 0;  // with in_ended: the read's errno, 0 for the end of the stream
  // Readers waiting for the receiver thread.
  std::vector<std::function<void(core::Error)>> readable TC_GUARDED_BY(omu);

  bool InQueued() const {
    core::MutexLock l(omu);
    return !inq.empty() || (in_ended && recv_off);
  }
  void StartReceiverLocked() TC_REQUIRES(omu) {
    receiving = true;
    in_full_stop = false;
    start_receiver();
  }
  // The next read's bytes into in: the receiver thread's, else from the socket (r as
  // recv's, errno set with it).
  ssize_t Fill() {
    if (recv_off) {
      core::MutexLock l(omu);
      Keep(in_spare, std::move(in), kInSpares);
      if (!inq.empty()) {
        Piece c = std::move(inq.front());
        inq.pop_front();
        inq_bytes -= c.len;
        in = std::move(c.p);
        if (in_full_stop && !receiving && inq_bytes < kInMax / 2) StartReceiverLocked();
        return static_cast<ssize_t>(c.len);
      }
      if (in_ended) {
        errno = in_err;
        return in_err == 0 ? 0 : -1;
      }
      if (receiving) {
        errno = EAGAIN;
        return -1;
      }
      in = Pop(in_spare);
    }
    if (!in) in.reset(new char[kWireIn]);
    ssize_t r;
    do r = ::recv(fd, in.get(), kWireIn, 0);
    while (r < 0 && errno == EINTR);
    if (r == static_cast<ssize_t>(kWireIn) && recv_off) {
      // More is likely there: read on beside the reader.
      core::MutexLock l(omu);
      if (!receiving && !in_ended && !closed) StartReceiverLocked();
    }
    return r;
  }

  int Err() const {
    core::MutexLock l(omu);
    return err;
  }
  // Whether bytes taken are not at the socket yet.
  bool Holds() const {
    core::MutexLock l(omu);
    return sending || !out.empty();
  }
  // Bytes wait for the socket's room with no sender thread to send them.
  bool Stuck() const {
    core::MutexLock l(omu);
    return !sending && !out.empty();
  }
  bool SenderRunning() const {
    core::MutexLock l(omu);
    return sending;
  }
  // Whether the sender thread holds as much as it may.
  bool Full() const {
    core::MutexLock l(omu);
    return sending && out_bytes >= kOutMax;
  }
  void DropOutLocked() TC_REQUIRES(omu) {
    out.clear();
    out_bytes = 0;
  }
  void QueueCopyLocked(const char* p, size_t n) TC_REQUIRES(omu) {
    Piece c{std::unique_ptr<char[]>(new char[n]), 0, n, n};
    std::memcpy(c.p.get(), p, n);
    out.push_back(std::move(c));
    out_bytes += n;
  }
  // The push's batch: one the sender thread is done with, else a new one.
  void TakeBatch() {
    if (batch_buf) return;
    {
      core::MutexLock l(omu);
      batch_buf = Pop(spare);
    }
    if (!batch_buf) batch_buf.reset(new char[kBatch]);
  }
  // Sends what waits when no sender thread does; true once nothing waits here or the
  // sender thread has it.
  bool Flush() {
    for (;;) {
      Piece c;
      {
        core::MutexLock l(omu);
        if (err != 0) return false;
        if (sending || out.empty()) return true;
        c = std::move(out.front());
        out.pop_front();
        out_bytes -= c.len - c.off;
      }
      size_t sent = 0;
      int e = SendSome(fd, c.p.get() + c.off, c.len - c.off, &sent);
      core::MutexLock l(omu);
      if (e != 0) {
        err = e;
        return false;
      }
      c.off += sent;
      if (c.off < c.len) {
        out_bytes += c.len - c.off;
        out.push_front(std::move(c));
        return false;
      }
    }
  }
  // Takes the batch: out now when nothing waits and no sender thread runs, else (and what
  // the socket did not take) behind what waits. more: the push seals on after this, and a
  // sender thread sends meanwhile.
  void EmitBatch(bool more) {
    const size_t n = batch_len;
    batch_len = 0;
    bool handed = false;
    {
      core::MutexLock l(omu);
      if (err != 0) return;
      if (sending || !out.empty() || more) {
        out.push_back(Piece{std::move(batch_buf), 0, n, kBatch});
        out_bytes += n;
        if (more && !sending) {
          sending = true;
          start_sender();
        }
        batch_buf = Pop(spare);
        handed = true;
      }
    }
    if (handed) {
      // The next batch: one the sender thread is done with, or a new one.
      if (!batch_buf) batch_buf.reset(new char[kBatch]);
      batch = batch_buf.get();
      return;
    }
    size_t sent = 0;
    int e = SendSome(fd, batch, n, &sent);
    core::MutexLock l(omu);
    if (e != 0)
      err = e;
    else if (sent < n)
      QueueCopyLocked(batch + sent, n - sent);
  }
  // A write outside a push (a handshake's flight, what a read answers): what it takes of
  // p, 0 when nothing; behind the sender thread's bytes while one runs.
  size_t Write(const char* p, size_t n) {
    {
      core::MutexLock l(omu);
      if (err != 0) return 0;
      if (sending) {
        QueueCopyLocked(p, n);
        return n;
      }
    }
    size_t sent = 0;
    int e = SendSome(fd, p, n, &sent);
    if (e != 0) {
      core::MutexLock l(omu);
      err = e;
    }
    return sent;
  }
};

struct TLSState : std::enable_shared_from_this<TLSState> {
  TLSState(std::unique_ptr<StrandImpl> s, tcp::socket sk, SSL* ssl_)
      : strand(std::move(s)), sock(std::move(sk)), ssl(ssl_) {
    wire.fd = static_cast<int>(sock.native_handle());
  }
  ~TLSState() { SSL_free(ssl); }

  // ----- strand -----
  void Handshake() {
    core::Error err;
    SslOutcome o;
    {
      core::MutexLock l(mu);
      if (closed) {
        o = SslOutcome::Failed;
        err = net::ErrClosed;
      } else {
        ClearErrors();
        int r = SSL_do_handshake(ssl);
        o = r == 1 ? SslOutcome::Done : Classify(ssl, r, &err);
      }
    }
    if (o == SslOutcome::WantRead || o == SslOutcome::WantWrite) {
      auto self = shared_from_this();
      sock.async_wait(o == SslOutcome::WantRead ? tcp::socket::wait_read : tcp::socket::wait_write,
                      [self](const boost::system::error_code& ec) {
                        if (ec) return self->HandshakeDone(FromCode(ec));
                        self->Handshake();
                      });
      return;
    }
    HandshakeDone(err);
  }
  void HandshakeDone(core::Error err) {
    {
      core::MutexLock l(mu);
      hs_err = std::move(err);
      hs_done = true;
      if (off_thread && !hs_err) wire.recv_off = true;
    }
    auto w = std::move(waiting);
    for (auto& fn : w) fn();
  }
  void After(std::function<void()> fn) {
    bool done;
    {
      core::MutexLock l(mu);
      done = hs_done;
    }
    if (done)
      fn();
    else
      waiting.push_back(std::move(fn));
  }
  core::Error HandshakeError() {
    core::MutexLock l(mu);
    return hs_err;
  }
  void Post(std::function<void()> fn) { strand->Post(std::move(fn)); }
  void Wait(SslOutcome o, std::function<void(core::Error)> fn) {
    if (o == SslOutcome::WantWrite) {
      // Behind the sender thread's bytes the wait is for it, not for the socket.
      core::MutexLock l(wire.omu);
      if (wire.sending) {
        wire.room.push_back(std::move(fn));
        return;
      }
    } else {
      // While the receiver thread reads, the socket's readiness tells nothing.
      core::MutexLock l(wire.omu);
      if (!wire.inq.empty() || wire.in_ended) {
        Post([fn = std::move(fn)] { fn(nullptr); });
        return;
      }
      if (wire.receiving) {
        wire.readable.push_back(std::move(fn));
        return;
      }
    }
    sock.async_wait(o == SslOutcome::WantWrite ? tcp::socket::wait_write : tcp::socket::wait_read,
                    [fn = std::move(fn)](const boost::system::error_code& ec) { fn(FromCode(ec)); });
  }

  void ReadStep(char* p, size_t n, ByteConn::Done done) {
    size_t got = 0;
    core::Error err;
    SslOutcome o;
    {
      core::MutexLock l(mu);
      o = closed ? (err = net::ErrClosed, SslOutcome::Failed) : ReadLocked(p, n, &got, &err);
    }
    if (got > 0 || o == SslOutcome::Failed) {
      // Never inline: the caller's continuation reads again.
      Post([done = std::move(done), got, err] { done(got > 0 ? nullptr : err, got); });
      return;
    }
    auto self = shared_from_this();
    Wait(o, [self, p, n, done = std::move(done)](core::Error e) mutable {
      if (e) return done(e, 0);
      self->ReadStep(p, n, std::move(done));
    });
  }

  struct WriteOp {
    std::vector<std::string_view> bufs;
    size_t i = 0, off = 0, total = 0;
    ByteConn::Done done;
  };
  void Pump(std::shared_ptr<WriteOp> op, bool in_handler) {
    core::Error err;
    SslOutcome o;
    {
      core::MutexLock l(mu);
      if (closed)
        err = net::ErrClosed;
      else if (werr)
        err = werr;
      o = err ? SslOutcome::Failed : PushLocked(op->bufs, op->i, op->off, &op->total, &err);
      if (o == SslOutcome::Failed && !werr) werr = err;
      // Done only once the bytes are at the socket: a close right after the write drops what
      // a sender thread still holds, where the socket's own buffer would still go out.
      if (o == SslOutcome::Done && wire.Holds()) o = SslOutcome::WantWrite;
    }
    if (o == SslOutcome::Done || o == SslOutcome::Failed) {
      auto finish = [op, err] { op->done(err, op->total); };
      if (in_handler)
        finish();
      else
        Post(std::move(finish));
      return;
    }
    auto self = shared_from_this();
    Wait(o, [self, op](core::Error e) {
      if (e) return op->done(e, op->total);
      self->Pump(op, true);
    });
  }
  // Writes out what a sender left held, when no queued write will.
  void Flush() {
    SslOutcome o;
    {
      core::MutexLock l(mu);
      flush_armed = false;
      if (closed || !StuckLocked() || werr) return;
      core::Error err;
      size_t i = 0, off = 0;
      o = PushLocked({}, i, off, nullptr, &err);
      if (o == SslOutcome::Done) return;
      if (o == SslOutcome::Failed) {
        werr = err;
        return;
      }
      flush_armed = true;
    }
    auto self = shared_from_this();
    Wait(o, [self](core::Error e) {
      if (e) {
        core::MutexLock l(self->mu);
        self->flush_armed = false;
        return;
      }
      self->Flush();
    });
  }

  // ----- a sender thread -----
  // Sends out until it is empty, the socket is full (then waits for room, from the strand)
  // or it fails; wakes the writers waiting for room as it empties.
  void Drain() {
    Wire::Piece c;
    size_t sent = 0;
    int e = 0;
    for (;;) {
      std::vector<std::function<void(core::Error)>> wake;
      bool wait = false, end = false, close = false;
      {
        core::MutexLock l(wire.omu);
        if (e != 0 && wire.err == 0) wire.err = e;
        if (c.p) {
          c.off += sent;
          if (c.off < c.len && wire.err == 0 && !wire.closed) {
            // What the socket did not take goes first once it has room.
            wire.out_bytes += c.len - c.off;
            wire.out.push_front(std::move(c));
            wait = true;
          } else if (c.cap == kBatch) {
            Wire::Keep(wire.spare, std::move(c.p), Wire::kSpares);
          }
          c = Wire::Piece{};
        }
        sent = 0;
        if (wire.err != 0 || wire.closed) wire.DropOutLocked();
        if (!wait) {
          if (wire.out.empty()) {
            end = true;
            wire.sending = false;
            close = wire.close_left && !wire.receiving;
            if (close) wire.close_left = false;
          } else {
            c = std::move(wire.out.front());
            wire.out.pop_front();
            wire.out_bytes -= c.len - c.off;
          }
          // Room again: the writers waiting seal on while this sends.
          if (end || wire.out_bytes < kOutMax) wake.swap(wire.room);
        }
      }
      for (auto& fn : wake) Post([fn = std::move(fn)] { fn(nullptr); });
      if (end) {
        if (close) PostClose();
        return;
      }
      if (wait) {
        Post([self = shared_from_this()] {
          self->sock.async_wait(tcp::socket::wait_write, [self](const boost::system::error_code& ec) {
            if (ec) {
              core::MutexLock l(self->wire.omu);
              if (self->wire.err == 0) self->wire.err = ec.value() ? ec.value() : EPIPE;
            }
            asio::post(SendLoop(), [self] { self->Drain(); });
          });
        });
        return;
      }
      e = SendSome(wire.fd, c.p.get() + c.off, c.len - c.off, &sent);
    }
  }

  // Reads the socket ahead of the reader until it is dry, kInMax waits unread, or it ends;
  // wakes the readers waiting as bytes come and when it stops.
  void Receive() {
    for (;;) {
      std::unique_ptr<char[]> buf;
      {
        core::MutexLock l(wire.omu);
        if (wire.closed || wire.in_ended || wire.inq_bytes >= kInMax) {
          wire.in_full_stop = !wire.closed && !wire.in_ended;
          return StopReceivingLocked();
        }
        buf = Wire::Pop(wire.in_spare);
      }
      if (!buf) buf.reset(new char[kWireIn]);
      ssize_t r;
      do r = ::recv(wire.fd, buf.get(), kWireIn, 0);
      while (r < 0 && errno == EINTR);
      int e = r < 0 ? errno : 0;
      std::vector<std::function<void(core::Error)>> wake;
      {
        core::MutexLock l(wire.omu);
        if (r > 0) {
          wire.inq.push_back(Wire::Piece{std::move(buf), 0, static_cast<size_t>(r), kWireIn});
          wire.inq_bytes += static_cast<size_t>(r);
          wake.swap(wire.readable);
        } else if (r < 0 && (e == EAGAIN || e == EWOULDBLOCK)) {
          // Dry: the reader reads the socket itself again, as an idle connection does.
          Wire::Keep(wire.in_spare, std::move(buf), Wire::kInSpares);
          return StopReceivingLocked();
        } else {
          wire.in_ended = true;
          wire.in_err = e;
          return StopReceivingLocked();
        }
      }
      for (auto& fn : wake) Post([fn = std::move(fn)] { fn(nullptr); });
    }
  }
  void StopReceivingLocked() TC_REQUIRES(wire.omu) {
    wire.receiving = false;
    for (auto& fn : wire.readable) Post([fn = std::move(fn)] { fn(nullptr); });
    wire.readable.clear();
    if (wire.close_left && !wire.sending) {
      wire.close_left = false;
      PostClose();
    }
  }
  void PostClose() {
    Post([self = shared_from_this()] {
      core::MutexLock l(self->mu);
      boost::system::error_code ec;
      self->sock.close(ec);
    });
  }

  // ----- under mu -----
  // Reads until p is full or nothing more is there.
  SslOutcome ReadLocked(char* p, size_t n, size_t* got, core::Error* err) TC_REQUIRES(mu) {
    if (rerr) {
      *err = rerr;
      return SslOutcome::Failed;
    }
    SslOutcome o = SslOutcome::Done;
    // Once for the whole run of records: a call that succeeds leaves the queue as it found
    // it, and one that fails ends the run (Classify empties it).
    ClearErrors();
    while (*got < n) {
      errno = 0;
      size_t k = 0;
      int r = SSL_read_ex(ssl, p + *got, n - *got, &k);
      if (r == 1) {
        *got += k;
        continue;
      }
      o = Classify(ssl, r, err);
      break;
    }
    starved = o == SslOutcome::WantRead;
    read_wants_write = o == SslOutcome::WantWrite;
    if (o == SslOutcome::Failed) {
      rerr = *err;
      if (*got > 0) {
        // The bytes first; the fault is the next read's.
        *err = nullptr;
        return SslOutcome::Done;
      }
    }
    return *got > 0 ? SslOutcome::Done : o;
  }
  // After ClearErrors, once for a run of writes (as for reads).
  SslOutcome WriteLocked(const char* p, size_t n, core::Error* err) TC_REQUIRES(mu) {
    errno = 0;
    size_t k = 0;
    int r = SSL_write_ex(ssl, p, n, &k);
    return r == 1 ? SslOutcome::Done : Classify(ssl, r, err);
  }
  // Whether bytes taken from senders are still to go out.
  bool HoldsLocked() const TC_REQUIRES(mu) { return !wpend.empty() || wire.Holds(); }
  // Whether what is held waits for a flush from here (a sender thread sends its own).
  bool StuckLocked() const TC_REQUIRES(mu) { return !wpend.empty() || wire.Stuck(); }
  // Writes bufs from (i, off) a record at a time until all are out, the socket is full or
  // it fails; *taken grows by what OpenSSL took. A record it took but could not write out
  // whole is held (its bytes copied) and retried before anything else, and so are sealed
  // records the socket did not take; WantWrite while any are held.
  SslOutcome PushLocked(const std::vector<std::string_view>& bufs, size_t& i, size_t& off, size_t* taken,
                        core::Error* err) TC_REQUIRES(mu) {
    wire.TakeBatch();
    wire.batch = wire.batch_buf.get();
    wire.batch_len = 0;
    size_t ignored = 0;
    ClearErrors();
    SslOutcome o = PushRecordsLocked(bufs, i, off, taken ? taken : &ignored, err);
    if (o != SslOutcome::Failed && wire.batch_len > 0) wire.EmitBatch(false);
    wire.batch = nullptr;
    wire.batch_len = 0;
    if (o == SslOutcome::Failed) return o;
    if (int e = wire.Err()) {
      *err = core::errors::New(net::ErrnoText(e));
      return SslOutcome::Failed;
    }
    if (o == SslOutcome::Done && !wire.Flush()) return wire.Err() ? PushFailed(err) : SslOutcome::WantWrite;
    return o;
  }
  SslOutcome PushFailed(core::Error* err) TC_REQUIRES(mu) {
    *err = core::errors::New(net::ErrnoText(wire.Err()));
    return SslOutcome::Failed;
  }
  SslOutcome PushRecordsLocked(const std::vector<std::string_view>& bufs, size_t& i, size_t& off, size_t* taken,
                               core::Error* err) TC_REQUIRES(mu) {
    if (!wpend.empty()) {
      SslOutcome o = WriteLocked(wpend.data(), wpend.size(), err);
      if (o != SslOutcome::Done) return o;
      std::string().swap(wpend);
    }
    char stage[kRecord];
    while (i < bufs.size()) {
      if (off == bufs[i].size()) {
        i++;
        off = 0;
        continue;
      }
      const char* p = bufs[i].data() + off;
      size_t len = bufs[i].size() - off;
      if (len >= kRecord || i + 1 == bufs.size()) {
        len = std::min(len, kRecord);
      } else {
        // Small pieces (a frame's header, a short body) share a record with what follows.
        len = 0;
        for (size_t j = i, o = off; j < bufs.size() && len < kRecord; j++, o = 0) {
          size_t k = std::min(bufs[j].size() - o, kRecord - len);
          std::memcpy(stage + len, bufs[j].data() + o, k);
          len += k;
        }
        p = stage;
      }
      SslOutcome o = WriteLocked(p, len, err);
      if (o == SslOutcome::Failed) return o;
      if (o != SslOutcome::Done) wpend.assign(p, len);
      *taken += len;
      for (size_t left = len; left > 0;) {
        size_t k = std::min(left, bufs[i].size() - off);
        off += k;
        left -= k;
        if (off == bufs[i].size() && left > 0) {
          i++;
          off = 0;
        }
      }
      if (o != SslOutcome::Done) return o;
    }
    return SslOutcome::Done;
  }

  std::unique_ptr<StrandImpl> strand;
  // A dialled connection's own context; accepted ones use their listener's.
  std::shared_ptr<asio::ssl::context> owned_ctx;
  tcp::socket sock;
  SSL* const ssl;
  std::vector<std::function<void()>> waiting;  // strand only

  core::Mutex mu;
  bool hs_done TC_GUARDED_BY(mu) = false;
  core::Error hs_err TC_GUARDED_BY(mu);
  bool closed TC_GUARDED_BY(mu) = false;
  // The last read found nothing more at the socket; until then OpenSSL, or the wire's read
  // buffer, may hold records already read, and waiting for the socket could wait for ever.
  bool starved TC_GUARDED_BY(mu) = false;
  bool read_wants_write TC_GUARDED_BY(mu) = false;
  core::Error rerr TC_GUARDED_BY(mu), werr TC_GUARDED_BY(mu);
  std::string wpend TC_GUARDED_BY(mu);
  bool flush_armed TC_GUARDED_BY(mu) = false;
  bool off_thread TC_GUARDED_BY(mu) = false;  // the owner lets sends and reads run on other threads
  Wire wire;  // under mu, through the BIO as well
};

// Copies a sealed record into a batch a sender thread will send, without bringing the batch's
// lines into this core's cache: that thread's core read them last, and fetching each one back
// to overwrite it cost the sealing thread several times what copying from a cached batch does.
// Ordered before the batch is handed over.
void CopyForSender(char* d, const char* s, size_t n) {
#if defined(__SSE2__)
  const size_t head = (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15;
  if (n >= head + 64) {
    std::memcpy(d, s, head);
    d += head, s += head, n -= head;
    for (; n >= 64; d += 64, s += 64, n -= 64) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
      const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
      _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
      _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
    }
    std::memcpy(d, s, n);
    _mm_sfence();
    return;
  }
#endif
  std::memcpy(d, s, n);
}

// The socket under OpenSSL, through the connection's Wire; written with MSG_NOSIGNAL: a
// peer that went away is an error on the write, never a signal that ends the process.
int BioWrite(BIO* b, const char* p, int n) {
  auto& w = *static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto fail = [&] {
    if (int e = w.Err())
      errno = e;
    else
      BIO_set_retry_write(b);
    return -1;
  };
  if (!w.Flush()) return fail();
  size_t len = static_cast<size_t>(n);
  if (w.batch && len <= kBatch) {
    if (w.batch_len + len > kBatch) {
      // A record still follows: with a sender thread, the batch is its to send.
      if (w.Full()) return fail();
      w.EmitBatch(w.offload);
      w.batch_len = 0;
      if (w.Err() != 0 || !w.Flush()) return fail();
    }
    // A batch begun behind a sending sender thread goes to it; one this thread may send
    // itself is better left in its cache.
    if (w.batch_len == 0) w.batch_behind = w.SenderRunning();
    if (w.batch_behind)
      CopyForSender(w.batch + w.batch_len, p, len);
    else
      std::memcpy(w.batch + w.batch_len, p, len);
    w.batch_len += len;
    return n;
  }
  size_t sent = w.Write(p, len);
  return sent > 0 ? static_cast<int>(sent) : fail();
}
int BioRead(BIO* b, char* p, int n) {
  auto& w = *static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (w.in_pos == w.in_end) {
    ssize_t r = w.Fill();
    if (r <= 0) {
      int saved = errno;
      if (r < 0 && (saved == EAGAIN || saved == EWOULDBLOCK)) BIO_set_retry_read(b);
      w.in.reset();
      w.in_pos = w.in_end = 0;
      errno = saved;
      return static_cast<int>(r);
    }
    w.in_pos = 0;
    w.in_end = static_cast<size_t>(r);
  }
  size_t k = std::min(static_cast<size_t>(n), w.in_end - w.in_pos);
  std::memcpy(p, w.in.get() + w.in_pos, k);
  w.in_pos += k;
  return static_cast<int>(k);
}
// A flush (OpenSSL's after each handshake flight) sends what waits.
long BioCtrl(BIO* b, int cmd, long, void*) {
  if (cmd != BIO_CTRL_FLUSH) return 0;
  auto& w = *static_cast<Wire*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (w.Flush()) return 1;
  if (w.Err() == 0) BIO_set_retry_write(b);
  return 0;
}
int BioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO* SocketBio(Wire* w) {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mux socket");
    BIO_meth_set_write(bm, BioWrite);
    BIO_meth_set_read(bm, BioRead);
    BIO_meth_set_ctrl(bm, BioCtrl);
    BIO_meth_set_create(bm, BioCreate);
    return bm;
  }();
  BIO* b = BIO_new(m);
  BIO_set_data(b, w);
  return b;
}

// TLS 1.3 with AES-128-GCM first, on both ends: with AES instructions it seals and opens
// faster than the defaults' first choice (AES-256-GCM); the server's order decides, so a
// client that lists another first still gets it. TLS 1.2's list stays the default one.
constexpr const char* kSuites13 = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
void PreferFastSuites(SSL_CTX* ctx, bool server) {
  SSL_CTX_set_ciphersuites(ctx, kSuites13);
  if (server) SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
}

bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

class TLSConn : public ByteConn {
 public:
  // server_name set: the client end, the peer checked against it and the system's roots.
  TLSConn(std::unique_ptr<StrandImpl> s, tcp::socket sock, asio::ssl::context& ctx, std::string server_name = {},
          std::shared_ptr<asio::ssl::context> owned = nullptr) {
    boost::system::error_code ec;
    auto l = sock.local_endpoint(ec);
    if (!ec) local_ = net::JoinHostPort(l.address().to_string(), std::to_string(l.port()));
    auto r = sock.remote_endpoint(ec);
    if (!ec) remote_ = net::JoinHostPort(r.address().to_string(), std::to_string(r.port()));
    sock.set_option(tcp::no_delay(true), ec);
    sock.non_blocking(true, ec);
    SSL* ssl = SSL_new(ctx.native_handle());
    st_ = std::make_shared<TLSState>(std::move(s), std::move(sock), ssl);
    st_->wire.start_sender = [w = std::weak_ptr<TLSState>(st_)] {
      // Called inside an SSL call, which the state outlives.
      if (auto st = w.lock()) asio::post(SendLoop(), [st] { st->Drain(); });
    };
    st_->wire.start_receiver = [w = std::weak_ptr<TLSState>(st_)] {
      if (auto st = w.lock()) asio::post(SendLoop(), [st] { st->Receive(); });
    };
    BIO* bio = SocketBio(&st_->wire);
    SSL_set_bio(ssl, bio, bio);
    // The record buffers stay while records flow (taking and freeing them for every record
    // cost one TLS stream about a sixth of its bytes) and go in Trim, once idle.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
    if (server_name.empty()) {
      SSL_set_accept_state(ssl);
    } else {
      SSL_set_connect_state(ssl);
      SSL_set_tlsext_host_name(ssl, server_name.c_str());
      SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
      if (IsIPLiteral(server_name))
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str());
      else
        SSL_set1_host(ssl, server_name.c_str());
    }
    st_->owned_ctx = std::move(owned);
    st_->Post([st = st_] { st->Handshake(); });
  }
  ~TLSConn() override {
    st_->Post([st = st_] { Shut(*st); });
  }
  Strand& strand() override { return *st_->strand; }
  void ReadSome(char* p, size_t n, Done done) override {
    st_->After([st = st_, p, n, done = std::move(done)]() mutable {
      if (auto e = st->HandshakeError()) return done(e, 0);
      st->ReadStep(p, n, std::move(done));
    });
  }
  void Write(std::vector<std::string_view> bufs, Done done) override {
    auto op = std::make_shared<TLSState::WriteOp>();
    op->bufs = std::move(bufs);
    op->done = std::move(done);
    st_->After([st = st_, op] {
      if (auto e = st->HandshakeError()) return op->done(e, 0);
      st->Pump(op, false);
    });
  }
  bool CanTryRead() const override { return true; }
  void WaitReadable(std::function<void(core::Error)> done) override {
    st_->After([st = st_, done = std::move(done)]() mutable {
      if (auto e = st->HandshakeError()) return done(e);
      SslOutcome o;
      {
        core::MutexLock l(st->mu);
        if (st->closed || st->rerr || !st->starved) {
          // The read tells what there is (or the fault) at once.
          st->Post([done = std::move(done)] { done(nullptr); });
          return;
        }
        o = st->read_wants_write ? SslOutcome::WantWrite : SslOutcome::WantRead;
      }
      st->Wait(o, std::move(done));
    });
  }
  size_t TryRead(char* p, size_t n, core::Error* err) override {
    *err = nullptr;
    size_t got = 0;
    core::MutexLock l(st_->mu);
    if (st_->closed) {
      *err = net::ErrClosed;
      return 0;
    }
    if (!st_->hs_done) return 0;
    if (st_->hs_err) {
      *err = st_->hs_err;
      return 0;
    }
    core::Error e;
    if (st_->ReadLocked(p, n, &got, &e) == SslOutcome::Failed) *err = e;
    return got;
  }
  bool CanTrySend() const override { return true; }
  size_t TrySend(const std::vector<std::string_view>& bufs, core::Error* err) override {
    *err = nullptr;
    size_t taken = 0;
    bool flush = false;
    {
      core::MutexLock l(st_->mu);
      if (st_->closed) {
        *err = net::ErrClosed;
        return 0;
      }
      if (!st_->hs_done) return 0;  // the queued write waits for the handshake
      if (st_->hs_err || st_->werr) {
        *err = st_->hs_err ? st_->hs_err : st_->werr;
        return 0;
      }
      size_t i = 0, off = 0;
      core::Error e;
      if (st_->PushLocked(bufs, i, off, &taken, &e) == SslOutcome::Failed) {
        st_->werr = e;
        if (taken == 0) *err = e;
      }
      if (st_->StuckLocked() && !st_->flush_armed) flush = st_->flush_armed = true;
    }
    if (flush) st_->Post([st = st_] { st->Flush(); });
    return taken;
  }
  // Once the handshake is over every record comes through the socket, and TryRead decrypts
  // what has come: a waiter on the descriptor misses only what HasBuffered tells of.
  int PollFd() const override {
    core::MutexLock l(st_->mu);
    return st_->closed || !st_->hs_done || st_->hs_err || st_->wire.recv_off ? -1 : st_->wire.fd;
  }
  bool HasBuffered() const override {
    core::MutexLock l(st_->mu);
    if (st_->closed) return false;
    return st_->rerr || SSL_has_pending(st_->ssl) == 1 || st_->wire.in_pos < st_->wire.in_end || st_->wire.InQueued();
  }
  bool HoldsUnsent() const override {
    core::MutexLock l(st_->mu);
    return !st_->closed && st_->HoldsLocked();
  }
  void AllowSendOffThread() override {
    core::MutexLock l(st_->mu);
    st_->off_thread = st_->wire.offload = true;
    if (st_->hs_done && !st_->hs_err) st_->wire.recv_off = true;
  }
  void Trim() override {
    core::MutexLock l(st_->mu);
    // Refused (and kept) while either buffer holds a record's bytes.
    if (!st_->closed && st_->hs_done) (void)SSL_free_buffers(st_->ssl);
    if (!st_->closed) {
      st_->wire.batch_buf.reset();
      core::MutexLock o(st_->wire.omu);
      st_->wire.spare.clear();
      st_->wire.in_spare.clear();
    }
  }
  void Close() override { Shut(*st_); }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  static void Shut(TLSState& st) {
    core::MutexLock l(st.mu);
    if (st.closed) return;
    st.closed = true;
    bool later;
    {
      // A sender thread may be in a send on the descriptor: it closes it when done, so the
      // number never names another connection's socket under it.
      core::MutexLock o(st.wire.omu);
      st.wire.closed = true;
      later = st.wire.close_left = st.wire.sending || st.wire.receiving;
      st.wire.inq.clear();
      st.wire.inq_bytes = 0;
      st.wire.DropOutLocked();
    }
    boost::system::error_code ec;
    st.sock.shutdown(tcp::socket::shutdown_both, ec);
    if (!later) st.sock.close(ec);
  }

  std::shared_ptr<TLSState> st_;
  std::string local_, remote_;
};

class TLSListener : public Listener {
 public:
  TLSListener(std::unique_ptr<TCPListener> tcp, std::unique_ptr<asio::ssl::context> ctx)
      : tcp_(std::move(tcp)), ctx_(std::move(ctx)) {}
  core::Result<std::unique_ptr<ByteConn>> Accept() override {
    auto st = std::make_unique<StrandImpl>();
    auto sock = tcp_->AcceptSocket(*st);
    if (!sock.ok()) return sock.error();
    return std::unique_ptr<ByteConn>(std::make_unique<TLSConn>(std::move(st), std::move(*sock), *ctx_));
  }
  core::Error Close() override { return tcp_->Close(); }
  std::string Addr() const override { return tcp_->Addr(); }

 private:
  std::unique_ptr<TCPListener> tcp_;
  std::unique_ptr<asio::ssl::context> ctx_;
};

}  // namespace

std::unique_ptr<Strand> NewStrand() { return std::make_unique<StrandImpl>(); }

std::unique_ptr<Strand> NewStrandBeside(const Strand& near) {
  return std::make_unique<StrandImpl>(StrandImpl::Beside{}, static_cast<const StrandImpl&>(near));
}

bool SameLoop(const Strand& a, const Strand& b) {
  auto* x = dynamic_cast<const StrandImpl*>(&a);
  auto* y = dynamic_cast<const StrandImpl*>(&b);
  return x && y && &x->loop() == &y->loop();
}

namespace {
class LoopHoldImpl : public LoopHold {
 public:
  explicit LoopHoldImpl(const asio::io_context& c) : c_(c) { Pool().Hold(c_, 1); }
  ~LoopHoldImpl() override { Pool().Hold(c_, -1); }

 private:
  const asio::io_context& c_;
};
}  // namespace

std::unique_ptr<LoopHold> HoldLoop(const Strand& s) {
  // A strand of a loop of its own (a test's) is on none of the pool's loops to mark.
  auto* own = dynamic_cast<const StrandImpl*>(&s);
  return own ? std::make_unique<LoopHoldImpl>(own->loop()) : nullptr;
}

std::unique_ptr<Timer> NewTimer(Strand& s) {
  auto* own = dynamic_cast<StrandImpl*>(&s);
  return own ? std::make_unique<TimerImpl>(*own) : nullptr;
}

bool IsOrdinaryEnd(const core::Error& err) {
  if (!err) return false;
  if (core::errors::Is(err, ErrEOF) || core::errors::Is(err, net::ErrClosed)) return true;
  auto m = err.Message();
  return m.find("closed") != std::string::npos || m.find("reset by peer") != std::string::npos;
}

namespace {

// Runs start on the connection's strand and waits for the operation it begins; on a
// timeout the connection is closed and the operation's end is still awaited, because
// the caller's buffer must outlive it.
core::Error RunBlocking(const char* what, ByteConn& c, core::Duration timeout,
                        const std::function<void(std::function<void(core::Error)>)>& start) {
  detail::NoteBlockingCall(what);
  struct State {
    core::Mutex mu;
    std::condition_variable cv;
    bool done TC_GUARDED_BY(mu) = false;
    core::Error err TC_GUARDED_BY(mu);
  };
  auto st = std::make_shared<State>();
  c.strand().Post([st, &start] {
    start([st](core::Error e) {
      core::MutexLock l(st->mu);
      st->err = std::move(e);
      st->done = true;
      st->cv.notify_all();
    });
  });
  core::MutexLock l(st->mu);
  bool timed_out = false;
  if (timeout.Nanoseconds() > 0) {
    if (!st->cv.wait_for(l, std::chrono::nanoseconds(timeout.Nanoseconds()),
                         [&]() TC_REQUIRES(st->mu) { return st->done; })) {
      timed_out = true;
      l.unlock();
      c.strand().Post([&c] { c.Close(); });
      l.lock();
    }
  }
  st->cv.wait(l, [&]() TC_REQUIRES(st->mu) { return st->done; });
  if (timed_out) return net::ErrTimeout;
  return st->err;
}

}  // namespace

core::Error ReadFull(ByteConn& c, char* p, size_t n, core::Duration timeout) {
  size_t got = 0;
  // The continuation re-arms itself on the strand until n bytes are in.
  std::function<void(std::function<void(core::Error)>)> start = [&](std::function<void(core::Error)> fin) {
    auto step = std::make_shared<std::function<void()>>();
    *step = [&c, p, n, &got, fin, step] {
      if (got == n) {
        fin(nullptr);
        *step = nullptr;
        return;
      }
      c.ReadSome(p + got, n - got, [&got, fin, step](core::Error e, size_t k) {
        got += k;
        if (e) {
          fin(e);
          *step = nullptr;
          return;
        }
        (*step)();
      });
    };
    (*step)();
  };
  return RunBlocking("ReadFull", c, timeout, start);
}

core::Result<size_t> ReadSome(ByteConn& c, char* p, size_t n, core::Duration timeout) {
  size_t got = 0;
  auto err = RunBlocking("ReadSome", c, timeout, [&](std::function<void(core::Error)> fin) {
    c.ReadSome(p, n, [&got, fin](core::Error e, size_t k) {
      got = k;
      fin(k > 0 ? nullptr : e);
    });
  });
  if (err) return err;
  return got;
}

core::Error WriteAll(ByteConn& c, std::string_view p, core::Duration timeout) {
  return RunBlocking("WriteAll", c, timeout, [&](std::function<void(core::Error)> fin) {
    c.Write({p}, [fin](core::Error e, size_t) { fin(e); });
  });
}

void CloseConn(ByteConn& c) {
  (void)RunBlocking("CloseConn", c, {}, [&](std::function<void(core::Error)> fin) {
    c.Close();
    fin(nullptr);
  });
}

core::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  auto l = std::make_unique<TCPListener>();
  if (auto e = l->Open(address)) return e;
  return std::unique_ptr<Listener>(std::move(l));
}

core::Result<std::unique_ptr<Listener>> ListenTLS(std::string_view address, const std::string& cert_file,
                                                  const std::string& key_file) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(cert_file, ec);
  if (!ec) ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return core::Errorf("parse certificate: %s", ec.message());
  PreferFastSuites(ctx->native_handle(), true);
  auto l = std::make_unique<TCPListener>();
  if (auto e = l->Open(address)) return e;
  return std::unique_ptr<Listener>(std::make_unique<TLSListener>(std::move(l), std::move(ctx)));
}

namespace {
// Resolves and connects on the connection's strand under one limit; done runs there once.
// Nothing else touches the socket until the connection is handed out.
void DialAsyncOn(std::unique_ptr<StrandImpl> st, std::string_view address, core::Duration timeout, DialDone done) {
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) {
    st->Post([done = std::move(done), e = hp.error()] { done(e); });
    return;
  }
  StrandExec ex = st->ex();
  struct Dial {
    std::unique_ptr<TCPConn> c;
    std::string address;
    DialDone done;
    bool finished = false, timed_out = false;
  };
  auto d = std::make_shared<Dial>();
  d->c = std::make_unique<TCPConn>(std::move(st));
  d->address = std::string(address);
  d->done = std::move(done);
  auto res = std::make_shared<tcp::resolver>(ex);
  auto timer = std::make_shared<asio::steady_timer>(ex);
  auto finish = [d, timer](const boost::system::error_code& ec, bool resolving) {
    if (d->finished) return;
    d->finished = true;
    timer->cancel();
    auto done = std::move(d->done);
    if (d->timed_out) return done(core::Errorf("dial tcp %s: %w", d->address, net::ErrTimeout));
    if (ec && resolving) return done(core::Errorf("dial tcp %s: %s", d->address, ec.message()));
    if (ec) return done(core::Errorf("dial tcp %s: connect: %s", d->address, FromCode(ec).Message()));
    d->c->Remember();
    done(std::unique_ptr<ByteConn>(std::move(d->c)));
  };
  std::string host = hp->first, port = hp->second;
  asio::post(ex, [=] {
    if (timeout.Nanoseconds() > 0) {
      timer->expires_after(std::chrono::nanoseconds(timeout.Nanoseconds()));
      timer->async_wait([=](const boost::system::error_code& ec) {
        if (ec || d->finished) return;
        d->timed_out = true;
        res->cancel();
        boost::system::error_code ignored;
        d->c->sock().close(ignored);
      });
    }
    // The resolver is kept until its answer: dropping it would cancel the look-up.
    res->async_resolve(host, port, [d, finish, res](const boost::system::error_code& ec,
                                                    tcp::resolver::results_type eps) {
      if (ec || d->timed_out) return finish(ec ? ec : asio::error::timed_out, true);
      asio::async_connect(d->c->sock(), eps,
                          [finish](const boost::system::error_code& ec2, const tcp::endpoint&) { finish(ec2, false); });
    });
  });
}

core::Result<std::unique_ptr<ByteConn>> DialOn(std::unique_ptr<StrandImpl> st, std::string_view address,
                                               core::Duration timeout) {
  detail::NoteBlockingCall("DialTCP");
  struct Wait {
    core::Mutex mu;
    std::condition_variable cv;
    bool done TC_GUARDED_BY(mu) = false;
    core::Result<std::unique_ptr<ByteConn>> r TC_GUARDED_BY(mu) = ErrEOF;
  };
  auto w = std::make_shared<Wait>();
  DialAsyncOn(std::move(st), address, timeout, [w](core::Result<std::unique_ptr<ByteConn>> r) {
    core::MutexLock l(w->mu);
    w->r = std::move(r);
    w->done = true;
    w->cv.notify_all();
  });
  core::MutexLock l(w->mu);
  w->cv.wait(l, [&]() TC_REQUIRES(w->mu) { return w->done; });
  return std::move(w->r);
}
}  // namespace

core::Result<std::unique_ptr<ByteConn>> DialTCP(std::string_view address, core::Duration timeout) {
  return DialOn(std::make_unique<StrandImpl>(), address, timeout);
}

core::Result<std::unique_ptr<ByteConn>> DialTCPBeside(const Strand& near, std::string_view address,
                                                      core::Duration timeout) {
  return DialOn(std::make_unique<StrandImpl>(StrandImpl::Beside{}, static_cast<const StrandImpl&>(near)), address,
                timeout);
}

void AsyncDialTCPBeside(const Strand& near, std::string_view address, core::Duration timeout, DialDone done) {
  DialAsyncOn(std::make_unique<StrandImpl>(StrandImpl::Beside{}, static_cast<const StrandImpl&>(near)), address,
              timeout, std::move(done));
}

core::Result<std::unique_ptr<ByteConn>> WrapTLSClient(std::unique_ptr<ByteConn> tcp, std::string_view server_name) {
  auto* c = dynamic_cast<TCPConn*>(tcp.get());
  if (!c) return core::errors::New("tls: not a TCP connection");
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // The system's roots; SSL_CERT_FILE and SSL_CERT_DIR name others.
  ctx->set_default_verify_paths(ec);
  if (ec) return core::Errorf("tls roots: %s", ec.message());
  PreferFastSuites(ctx->native_handle(), false);
  auto [strand, sock] = c->Release();
  auto* raw = ctx.get();
  return std::unique_ptr<ByteConn>(
      std::make_unique<TLSConn>(std::move(strand), std::move(sock), *raw, std::string(server_name), std::move(ctx)));
}

core::Result<std::unique_ptr<ByteConn>> DialTLS(std::string_view address, std::string_view server_name,
                                                core::Duration timeout) {
  auto tcp = TC_TRY(DialTCP(address, timeout));
  return WrapTLSClient(std::move(tcp), server_name);
}

std::pair<std::unique_ptr<ByteConn>, std::unique_ptr<ByteConn>> Pipe() {
  auto a = std::make_unique<LocalConn>(std::make_unique<StrandImpl>());
  auto b = std::make_unique<LocalConn>(std::make_unique<StrandImpl>());
  asio::local::connect_pair(a->sock(), b->sock());
  a->Remember();
  b->Remember();
  return {std::move(a), std::move(b)};
}

}  // namespace local_tarvocloud::lib::mux
