// The only translation unit of the multiplexer that sees Asio: the I/O threads, strands,
// timers and the socket-backed byte connections.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
// Asio's TLS code is compiled here, once for the program.
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/ssl/impl/src.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "local-tarvocloud/lib/mux/conn.h"
#include "platform/core/mutex.h"
#include "platform/net/net.h"

namespace local_tarvocloud::lib::mux {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const core::Error ErrEOF = core::errors::New("EOF");

namespace {

// Process-wide I/O threads, one event loop each, never torn down so nothing outlives
// them at exit. A connection stays on one loop, so its reads and writes never hand work
// across loops, and a loop with one thread wakes no idle sibling for every handler.
class IoPool {
 public:
  IoPool() {
    unsigned n = std::thread::hardware_concurrency() / 4;
    if (n < 2) n = 2;
    if (n > 4) n = 4;
    for (unsigned i = 0; i < n; i++) {
      auto* ctx = new asio::io_context(1);
      guards_.push_back(new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor()));
      ctxs_.push_back(ctx);
      core::Go("mux-io", [ctx] { ctx->run(); });
    }
  }
  // The next loop, round robin.
  asio::io_context& ctx() { return *ctxs_[next_.fetch_add(1, std::memory_order_relaxed) % ctxs_.size()]; }

 private:
  std::vector<asio::io_context*> ctxs_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>*> guards_;
  std::atomic<unsigned> next_{0};
};

IoPool& Pool() {
  static IoPool* p = new IoPool();
  return *p;
}

using StrandExec = asio::strand<asio::io_context::executor_type>;

class StrandImpl : public Strand {
 public:
  StrandImpl() : ex_(asio::make_strand(Pool().ctx())) {}
  void Post(std::function<void()> fn) override { asio::post(ex_, std::move(fn)); }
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
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Socket, tcp::socket>) {
      auto l = sock_.local_endpoint(ec);
      if (!ec) local_ = net::JoinHostPort(l.address().to_string(), std::to_string(l.port()));
      auto r = sock_.remote_endpoint(ec);
      if (!ec) remote_ = net::JoinHostPort(r.address().to_string(), std::to_string(r.port()));
      sock_.set_option(tcp::no_delay(true), ec);
    }
  }

  void ReadSome(char* p, size_t n, Done done) override {
    sock_.async_read_some(asio::buffer(p, n), [done = std::move(done)](const boost::system::error_code& ec,
                                                                       size_t got) { done(FromCode(ec), got); });
  }
  void Write(std::vector<std::string_view> bufs, Done done) override {
    std::vector<asio::const_buffer> b;
    b.reserve(bufs.size());
    for (auto v : bufs) b.emplace_back(v.data(), v.size());
    asio::async_write(
        sock_, b, [done = std::move(done)](const boost::system::error_code& ec, size_t n) { done(FromCode(ec), n); });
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
  bool CanTryRead() const override { return true; }
  void WaitReadable(std::function<void(core::Error)> done) override {
    sock_.async_wait(Socket::wait_read,
                     [done = std::move(done)](const boost::system::error_code& ec) { done(FromCode(ec)); });
  }
  size_t TryRead(char* p, size_t n, core::Error* err) override {
    boost::system::error_code ec;
    if (!sock_.non_blocking()) sock_.non_blocking(true, ec);
    size_t got = ec ? 0 : sock_.read_some(asio::buffer(p, n), ec);
    *err = ec == asio::error::would_block || ec == asio::error::try_again ? nullptr : FromCode(ec);
    return got;
  }
  void Close() override {
    boost::system::error_code ec;
    sock_.shutdown(Socket::shutdown_both, ec);
    sock_.close(ec);
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::unique_ptr<StrandImpl> strand_;
  Socket sock_;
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

// TLS over an accepted socket; the handshake starts at once and operations asked for
// before it ends wait for it. The stream lives in a shared state that every pending
// operation holds, so dropping the connection mid-handshake frees nothing in use.
struct TLSState : std::enable_shared_from_this<TLSState> {
  TLSState(std::unique_ptr<StrandImpl> s, tcp::socket sock, asio::ssl::context& ctx)
      : strand(std::move(s)), stream(std::move(sock), ctx) {}
  void After(std::function<void()> fn) {
    if (hs_done)
      fn();
    else
      waiting.push_back(std::move(fn));
  }
  void Close() {
    boost::system::error_code ec;
    stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.next_layer().close(ec);
  }
  std::unique_ptr<StrandImpl> strand;
  // A dialled connection's own context; accepted ones use their listener's.
  std::shared_ptr<asio::ssl::context> owned_ctx;
  asio::ssl::stream<tcp::socket> stream;
  bool hs_done = false;
  core::Error hs_err;
  std::vector<std::function<void()>> waiting;
};

class TLSConn : public ByteConn {
 public:
  // server_name set: the client end, the peer checked against it and the system's roots.
  TLSConn(std::unique_ptr<StrandImpl> s, tcp::socket sock, asio::ssl::context& ctx, std::string server_name = {},
          std::shared_ptr<asio::ssl::context> owned = nullptr)
      : st_(std::make_shared<TLSState>(std::move(s), std::move(sock), ctx)) {
    st_->owned_ctx = std::move(owned);
    auto role = asio::ssl::stream_base::server;
    if (!server_name.empty()) {
      role = asio::ssl::stream_base::client;
      SSL_set_tlsext_host_name(st_->stream.native_handle(), server_name.c_str());
      st_->stream.set_verify_mode(asio::ssl::verify_peer);
      st_->stream.set_verify_callback(asio::ssl::host_name_verification(server_name));
    }
    boost::system::error_code ec;
    auto l = st_->stream.next_layer().local_endpoint(ec);
    if (!ec) local_ = net::JoinHostPort(l.address().to_string(), std::to_string(l.port()));
    auto r = st_->stream.next_layer().remote_endpoint(ec);
    if (!ec) remote_ = net::JoinHostPort(r.address().to_string(), std::to_string(r.port()));
    st_->strand->Post([st = st_, role] {
      st->stream.async_handshake(role, [st](const boost::system::error_code& e) {
        st->hs_done = true;
        st->hs_err = FromCode(e);
        auto waiting = std::move(st->waiting);
        for (auto& fn : waiting) fn();
      });
    });
  }
  ~TLSConn() override {
    st_->strand->Post([st = st_] { st->Close(); });
  }
  Strand& strand() override { return *st_->strand; }
  void ReadSome(char* p, size_t n, Done done) override {
    st_->After([st = st_, p, n, done = std::move(done)]() mutable {
      if (st->hs_err) return done(st->hs_err, 0);
      st->stream.async_read_some(
          asio::buffer(p, n),
          [st, done = std::move(done)](const boost::system::error_code& ec, size_t got) { done(FromCode(ec), got); });
    });
  }
  void Write(std::vector<std::string_view> bufs, Done done) override {
    st_->After([st = st_, bufs = std::move(bufs), done = std::move(done)]() mutable {
      if (st->hs_err) return done(st->hs_err, 0);
      std::vector<asio::const_buffer> b;
      for (auto v : bufs) b.emplace_back(v.data(), v.size());
      asio::async_write(st->stream, b, [st, done = std::move(done)](const boost::system::error_code& ec, size_t n) {
        done(FromCode(ec), n);
      });
    });
  }
  void Close() override { st_->Close(); }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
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

std::unique_ptr<Timer> NewTimer(Strand& s) { return std::make_unique<TimerImpl>(static_cast<StrandImpl&>(s)); }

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
core::Error RunBlocking(ByteConn& c, core::Duration timeout,
                        const std::function<void(std::function<void(core::Error)>)>& start) {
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
  return RunBlocking(c, timeout, start);
}

core::Result<size_t> ReadSome(ByteConn& c, char* p, size_t n, core::Duration timeout) {
  size_t got = 0;
  auto err = RunBlocking(c, timeout, [&](std::function<void(core::Error)> fin) {
    c.ReadSome(p, n, [&got, fin](core::Error e, size_t k) {
      got = k;
      fin(k > 0 ? nullptr : e);
    });
  });
  if (err) return err;
  return got;
}

core::Error WriteAll(ByteConn& c, std::string_view p, core::Duration timeout) {
  return RunBlocking(c, timeout, [&](std::function<void(core::Error)> fin) {
    c.Write({p}, [fin](core::Error e, size_t) { fin(e); });
  });
}

void CloseConn(ByteConn& c) {
  (void)RunBlocking(c, {}, [&](std::function<void(core::Error)> fin) {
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
  auto l = std::make_unique<TCPListener>();
  if (auto e = l->Open(address)) return e;
  return std::unique_ptr<Listener>(std::make_unique<TLSListener>(std::move(l), std::move(ctx)));
}

core::Result<std::unique_ptr<ByteConn>> DialTCP(std::string_view address, core::Duration timeout) {
  auto hp = net::SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  auto st = std::make_unique<StrandImpl>();
  StrandExec ex = st->ex();
  auto c = std::make_unique<TCPConn>(std::move(st));
  // Resolving and connecting run on the connection's strand under one limit; the caller
  // waits, and nothing else touches the socket until the connection is handed out.
  struct Wait {
    core::Mutex mu;
    std::condition_variable cv;
    bool done TC_GUARDED_BY(mu) = false;
    boost::system::error_code ec TC_GUARDED_BY(mu);
    bool resolving TC_GUARDED_BY(mu) = true;
    bool finished = false, timed_out = false;  // on the strand
  };
  auto w = std::make_shared<Wait>();
  auto res = std::make_shared<tcp::resolver>(ex);
  auto timer = std::make_shared<asio::steady_timer>(ex);
  TCPConn* raw = c.get();
  auto finish = [w, timer](const boost::system::error_code& ec, bool resolving) {
    if (w->finished) return;
    w->finished = true;
    timer->cancel();
    core::MutexLock l(w->mu);
    w->ec = ec;
    w->resolving = resolving;
    w->done = true;
    w->cv.notify_all();
  };
  std::string host = hp->first, port = hp->second;
  asio::post(ex, [=] {
    if (timeout.Nanoseconds() > 0) {
      timer->expires_after(std::chrono::nanoseconds(timeout.Nanoseconds()));
      timer->async_wait([=](const boost::system::error_code& ec) {
        if (ec || w->finished) return;
        w->timed_out = true;
        res->cancel();
        boost::system::error_code ignored;
        raw->sock().close(ignored);
      });
    }
    res->async_resolve(host, port, [=](const boost::system::error_code& ec, tcp::resolver::results_type eps) {
      if (ec || w->timed_out) return finish(ec ? ec : asio::error::timed_out, true);
      asio::async_connect(raw->sock(), eps,
                          [=](const boost::system::error_code& ec2, const tcp::endpoint&) { finish(ec2, false); });
    });
  });
  core::MutexLock l(w->mu);
  w->cv.wait(l, [&]() TC_REQUIRES(w->mu) { return w->done; });
  // timed_out was last written on the strand before finish ran there.
  if (w->timed_out) return core::Errorf("dial tcp %s: %w", address, net::ErrTimeout);
  if (w->ec && w->resolving) return core::Errorf("dial tcp %s: %s", address, w->ec.message());
  if (w->ec) return core::Errorf("dial tcp %s: %s", address, FromCode(w->ec).Message());
  l.unlock();
  c->Remember();
  return std::unique_ptr<ByteConn>(std::move(c));
}

core::Result<std::unique_ptr<ByteConn>> WrapTLSClient(std::unique_ptr<ByteConn> tcp, std::string_view server_name) {
  auto* c = dynamic_cast<TCPConn*>(tcp.get());
  if (!c) return core::errors::New("tls: not a TCP connection");
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // The system's roots; SSL_CERT_FILE and SSL_CERT_DIR name others.
  ctx->set_default_verify_paths(ec);
  if (ec) return core::Errorf("tls roots: %s", ec.message());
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
  return {std::move(a), std::move(b)};
}

}  // namespace local_tarvocloud::lib::mux
