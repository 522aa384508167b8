#include "platform/net/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/core/fmt.h"
#include "platform/core/mutex.h"
#include "platform/io/io.h"

namespace net::tls {

const core::Error ErrNoCACertificate = core::errors::New("cannot parse CA certificate");

namespace {

std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return core::Sprintf("%s: %s", what, e ? buf : "unknown TLS failure");
}

// Records go through memory BIOs so that no inner read or write happens under the lock of
// the TLS state: a reader blocked on the network never holds up a writer.
class duplexConn final : public Conn {
  // The most plaintext one record carries, and at least what a record adds to it (header,
  // nonce, tag and padding).
  static constexpr size_t kMaxRecord = 16 << 10;
  static constexpr size_t kRecordOverhead = 64;

 public:
  duplexConn(std::unique_ptr<Conn> inner, SSL* ssl, bool client)
      : inner_(std::move(inner)), client_(client), ssl_(ssl) {
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    if (client)
      SSL_set_connect_state(ssl_);
    else
      SSL_set_accept_state(ssl_);
  }
  ~duplexConn() override {
    // The inner connection closes as it goes: over unread bytes too, unless they go first.
    if (!closed_.exchange(true)) dropUnread();
    SSL_free(ssl_);
  }

  // The handshake runs once, on whichever of the first read and write comes first; the
  // other waits for it.
  core::Error EnsureHandshake() {
    std::call_once(once_, [this] { hs_err_ = Handshake(); });
    return hs_err_;
  }

  core::Error Handshake() {
    // The handshake is one read as the caller sees it: all of it within one read limit.
    const core::Time start = core::Now();
    const core::Time until = ReadDeadline();
    for (;;) {
      int rc, e;
      bool tls13 = false;
      {
        core::MutexLock l(mu_);
        rc = SSL_do_handshake(ssl_);
        e = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        if (rc != 1 && e != SSL_ERROR_WANT_READ) return core::Errorf("%s", sslError("tls handshake"));
        tls13 = rc == 1 && SSL_version(ssl_) == TLS1_3_VERSION;
      }
      TC_CHECK(flushOut());
      if (rc == 1) {
        // A server's TLS 1.3 tickets come after a client's handshake, about one round trip
        // after its last flight, which the handshake's own time bounds well.
        if (client_ && tls13) {
          const core::Time now = core::Now();
          const core::Duration took = now.Sub(start);
          tickets_by_ = now.Add(std::clamp(took * 2, kTicketWaitLeast, kTicketWaitMost));
          heard_.store(false, std::memory_order_relaxed);
        }
        return nullptr;
      }
      TC_CHECK(fillIn(until));
    }
  }

  core::Result<size_t> Read(char* p, size_t n) override {
    TC_CHECK(EnsureHandshake());
    if (n == 0) return size_t{0};
    // A record may take many inner reads; the read limit is for all of them together, so
    // a peer trickling a byte at a time cannot renew it with each one.
    const core::Time until = ReadDeadline();
    for (;;) {
      if (auto r = readHeld(p, n, false)) return *r;
      auto got = fillIn(until);
      if (got) return got;
    }
  }
  core::Error Write(std::string_view p) override {
    TC_CHECK(EnsureHandshake());
    core::MutexLock w(wmu_);
    if (held_ && !p.empty()) {
      // The first byte went out in the records WriteNow left pending.
      held_ = false;
      p.remove_prefix(1);
    }
    if (!pend_.empty()) {
      std::string out = std::move(pend_);
      pend_.clear();
      TC_CHECK(inner_->Write(out));
    }
    while (!p.empty()) {
      std::string out;
      {
        core::MutexLock l(mu_);
        int k = SSL_write(ssl_, p.data(), static_cast<int>(std::min<size_t>(p.size(), 1 << 20)));
        if (k <= 0) return core::Errorf("%s", sslError("tls write"));
        p.remove_prefix(static_cast<size_t>(k));
        drain(out);
      }
      TC_CHECK(inner_->Write(out));
    }
    return nullptr;
  }
  // Room in the inner connection once the records the TLS state still holds have gone, less
  // what the records of that many bytes add to them.
  core::Result<size_t> WaitRoom(size_t most) override {
    TC_CHECK(EnsureHandshake());
    TC_CHECK(flushOut());
    const size_t records = (most + kMaxRecord - 1) / kMaxRecord;
    size_t room = TC_TRY(inner_->WaitRoom(most + records * kRecordOverhead));
    const size_t added = (room + kMaxRecord - 1) / kMaxRecord * kRecordOverhead;
    return std::clamp<size_t>(room > added ? room - added : 0, std::min<size_t>(most, 1), most);
  }
  core::Error Close() override {
    if (!closed_.exchange(true)) dropUnread();
    return inner_->Close();
  }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  core::Error SetReadTimeout(core::Duration d) override {
    read_timeout_ns_.store(d.Nanoseconds(), std::memory_order_relaxed);
    return nullptr;
  }
  core::Error SetWriteTimeout(core::Duration d) override { return inner_->SetWriteTimeout(d); }
  core::Error SetWriteRate(int64_t min_bytes, core::Duration window) override {
    return inner_->SetWriteRate(min_bytes, window);
  }

  // Either side may wait on a reactor: its records come through the descriptor, and what has
  // come of them is decrypted by ReadNow as it arrives (a server's handshake included, so a peer
  // trickling its hello or its records holds no thread; a client's handshake is over before
  // Client returns). Records decrypted already are read before any wait (HasBuffered).
  int PollFd() const override { return inner_->PollFd(); }
  int PollWriteFd() const override { return inner_->PollWriteFd(); }
  bool HasBuffered() const override {
    core::MutexLock l(mu_);
    return SSL_pending(ssl_) > 0 || BIO_ctrl_pending(rbio_) > 0;
  }
  core::Result<size_t> ReadNow(char* p, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      if (auto r = readHeld(p, n, true)) return *r;
      char buf[16 * 1024];
      auto got = inner_->ReadNow(buf, sizeof buf);
      if (!got.ok()) return got.error();
      if (*got == 0) return io::ErrUnexpectedEOF;
      heard_.store(true, std::memory_order_relaxed);
      core::MutexLock l(mu_);
      BIO_write(rbio_, buf, static_cast<int>(*got));
    }
  }
  // What the socket takes now. A record the socket took only part of is sent first by the next
  // write, which must be of the rest of p: the last byte of that record's plaintext is reported
  // not taken until the record is all out, so a writer that waits for room waits for it.
  core::Result<size_t> WriteNow(std::string_view p) override {
    core::MutexLock w(wmu_);
    if (!pend_.empty()) {
      auto n = TC_TRY(inner_->WriteNow(pend_));
      pend_.erase(0, n);
      if (!pend_.empty()) return size_t{0};
    }
    size_t done = 0;
    if (held_ && !p.empty()) {
      held_ = false;
      p.remove_prefix(1);
      done = 1;
    }
    while (!p.empty()) {
      const size_t k = std::min(p.size(), kMaxRecord);
      std::string out;
      {
        core::MutexLock l(mu_);
        if (SSL_write(ssl_, p.data(), static_cast<int>(k)) <= 0) return core::Errorf("%s", sslError("tls write"));
        drain(out);
      }
      auto n = TC_TRY(inner_->WriteNow(out));
      if (n < out.size()) {
        pend_ = out.substr(n);
        held_ = true;
        return done + k - 1;
      }
      done += k;
      p.remove_prefix(k);
    }
    return done;
  }
  core::Duration WriteWaitLeft() override { return inner_->WriteWaitLeft(); }
  void WriteWaited(core::Duration d) override { inner_->WriteWaited(d); }
  core::Result<core::Duration> TakenNow() override {
    {
      core::MutexLock w(wmu_);
      if (!pend_.empty() && !held_) {
        // Records of the TLS state's own (the handshake's last) the socket did not take.
        auto n = TC_TRY(inner_->WriteNow(pend_));
        pend_.erase(0, n);
        if (!pend_.empty()) {
          core::Duration left = inner_->WriteWaitLeft();
          if (left.Nanoseconds() <= 0) return core::Errorf("tls write: %w", net::ErrTimeout);
          inner_->WriteWaited(kPendingLook);
          return kPendingLook;
        }
      }
    }
    return inner_->TakenNow();
  }

  std::string Protocol() {
    core::MutexLock l(mu_);
    const unsigned char* d = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl_, &d, &len);
    return d ? std::string(reinterpret_cast<const char*>(d), len) : std::string();
  }

 private:
  void drain(std::string& out) TC_REQUIRES(mu_) {
    char* d = nullptr;
    long len = BIO_get_mem_data(wbio_, &d);
    if (len > 0) {
      out.append(d, static_cast<size_t>(len));
      (void)BIO_reset(wbio_);
    }
  }
  // Reads what the records held so far give (a server's first reads run its handshake); none
  // when more records must come first. What the read made to send (the handshake's records, a
  // ticket, a key update's answer, an alert) goes out, without waiting when now.
  std::optional<core::Result<size_t>> readHeld(char* p, size_t n, bool now) TC_EXCLUDES(wmu_, mu_) {
    int k, e;
    bool out;
    {
      core::MutexLock l(mu_);
      k = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
      e = k > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, k);
      out = BIO_ctrl_pending(wbio_) > 0;
    }
    if (out)
      if (auto err = now ? flushNow() : flushOut()) return core::Result<size_t>(err);
    if (k > 0) return core::Result<size_t>(static_cast<size_t>(k));
    if (e == SSL_ERROR_ZERO_RETURN) return core::Result<size_t>(size_t{0});
    if (e != SSL_ERROR_WANT_READ) return core::Result<size_t>(core::Errorf("%s", sslError("tls read")));
    return std::nullopt;
  }
  // Sends what the TLS state wants sent, in order with the writer's records.
  core::Error flushOut() TC_EXCLUDES(wmu_, mu_) {
    core::MutexLock w(wmu_);
    std::string out = std::move(pend_);
    pend_.clear();
    {
      core::MutexLock l(mu_);
      drain(out);
    }
    return out.empty() ? nullptr : inner_->Write(out);
  }
  // The same without waiting: what the socket does not take stays pending, sent first by the
  // next write. A peer that never takes the handshake's few KiB meets the head's deadline.
  core::Error flushNow() TC_EXCLUDES(wmu_, mu_) {
    core::MutexLock w(wmu_);
    {
      core::MutexLock l(mu_);
      drain(pend_);
    }
    if (!pend_.empty() && !held_) {
      auto n = TC_TRY(inner_->WriteNow(pend_));
      pend_.erase(0, n);
    }
    // A peer whose records keep asking for answers (key updates) while it takes none of them
    // would grow this without end: past a few records it is dropped.
    if (pend_.size() > kMostPending) return core::Errorf("tls write: %w", net::ErrTimeout);
    return nullptr;
  }
  // When a read that starts now must be over; zero: never.
  core::Time ReadDeadline() const {
    int64_t ns = read_timeout_ns_.load(std::memory_order_relaxed);
    return ns > 0 ? core::Now().Add(core::Duration(ns)) : core::Time();
  }
  // One inner read, limited to what is left until then.
  core::Error fillIn(core::Time until) {
    core::Duration left;
    if (!until.IsZero()) {
      left = until.Sub(core::Now());
      if (left.Nanoseconds() <= 0) return core::Errorf("tls read: %w", net::ErrTimeout);
    }
    TC_CHECK(inner_->SetReadTimeout(left));
    char buf[16 * 1024];
    auto n = inner_->Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return io::ErrUnexpectedEOF;
    heard_.store(true, std::memory_order_relaxed);
    core::MutexLock l(mu_);
    BIO_write(rbio_, buf, static_cast<int>(*n));
    return nullptr;
  }

  // A close over bytes still unread in the socket resets the connection, and the peer loses
  // what it has not read yet of what this side wrote (a request sent just before the close).
  // What has come is dropped first, without waiting and within a bound: a peer that never
  // stops sending gets its reset. A client that has read nothing since its TLS 1.3 handshake
  // waits a little for the tickets the server sends after it, as those coming to a closed
  // socket would reset it all the same.
  void dropUnread() {
    const int fd = inner_->PollFd();
    if (fd < 0) return;
    const core::Time until = heard_.load(std::memory_order_relaxed) ? core::Time() : tickets_by_;
    char buf[16 * 1024];
    for (size_t dropped = 0; dropped < kMostDropped;) {
      auto n = inner_->ReadNow(buf, sizeof buf);
      if (n.ok()) {
        if (*n == 0) return;
        dropped += *n;
        continue;
      }
      if (dropped > 0 || until.IsZero() || !core::errors::Is(n.error(), net::ErrWouldBlock)) return;
      const int64_t ms = (until.Sub(core::Now()).Nanoseconds() + 999999) / 1000000;
      if (ms <= 0) return;
      pollfd pf{fd, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(ms)) == 0) return;
    }
  }

  // How often records the socket could not take are offered again, while nothing else moves.
  static constexpr core::Duration kPendingLook = 50 * core::Millisecond;
  // What may wait for the socket at most: a record and a handshake's flight.
  static constexpr size_t kMostPending = 4 * kMaxRecord;
  // What a close drops of unread bytes at most, and how long a client waits for tickets.
  static constexpr size_t kMostDropped = 256 << 10;
  static constexpr core::Duration kTicketWaitLeast = 10 * core::Millisecond;
  static constexpr core::Duration kTicketWaitMost = 100 * core::Millisecond;

  std::unique_ptr<Conn> inner_;
  const bool client_;
  std::atomic<bool> closed_{false};
  // Set once by the handshake (zero: no tickets awaited); heard_: bytes came after it.
  core::Time tickets_by_;
  std::atomic<bool> heard_{false};
  // Records (ciphertext) the socket has yet to take, before any other; held_: the next write's
  // first byte is already in them.
  std::string pend_ TC_GUARDED_BY(wmu_);
  bool held_ TC_GUARDED_BY(wmu_) = false;
  // The limit of one Read as the caller set it; the inner connection gets what is left of it.
  std::atomic<int64_t> read_timeout_ns_{0};
  std::once_flag once_;
  core::Error hs_err_;
  core::Mutex wmu_ TC_ACQUIRED_BEFORE(mu_);  // orders records on the wire
  mutable core::Mutex mu_;                   // the TLS state
  SSL* ssl_ TC_GUARDED_BY(mu_);
  BIO* rbio_ TC_GUARDED_BY(mu_) = nullptr;
  BIO* wbio_ TC_GUARDED_BY(mu_) = nullptr;
};

class tlsListener final : public Listener {
 public:
  tlsListener(std::unique_ptr<Listener> inner, SSL_CTX* ctx) : inner_(std::move(inner)), ctx_(ctx) {}
  ~tlsListener() override { SSL_CTX_free(ctx_); }
  core::Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      auto c = TC_TRY(inner_->Accept());
      SSL* ssl = SSL_new(ctx_);
      // Out of memory for this one: it is dropped, the listener goes on.
      if (!ssl) continue;
      return std::unique_ptr<Conn>(std::make_unique<duplexConn>(std::move(c), ssl, false));
    }
  }
  core::Error Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<Listener> inner_;
  SSL_CTX* ctx_;
};

// HTTP/1.1 only: this server does not speak HTTP/2, so it never offers it.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

core::Result<std::unique_ptr<Listener>> NewListener(std::unique_ptr<Listener> inner, const ServerConfig& config) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return core::Errorf("%s", sslError("tls"));
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> guard(ctx, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set1_groups_list(ctx, "P-256");
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                          "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  if (SSL_CTX_use_certificate_chain_file(ctx, config.certificate_file.c_str()) != 1)
    return core::Errorf("%s", sslError("open " + config.certificate_file));
  if (SSL_CTX_use_PrivateKey_file(ctx, config.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    return core::Errorf("%s", sslError("open " + config.key_file));
  if (!config.ca_file.empty()) {
    BIO* f = BIO_new_file(config.ca_file.c_str(), "r");
    if (!f) return core::Errorf("%s", sslError("open " + config.ca_file));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int n = 0;
    while (X509* x = PEM_read_bio_X509(f, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
      ++n;
    }
    BIO_free(f);
    ERR_clear_error();
    if (n == 0) return ErrNoCACertificate;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return std::unique_ptr<Listener>(std::make_unique<tlsListener>(std::move(inner), guard.release()));
}

core::Result<std::unique_ptr<Conn>> Client(std::unique_ptr<Conn> conn, const ClientConfig& config) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return core::Errorf("%s", sslError("tls"));
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> guard(ctx, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (config.root_pem.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return core::Errorf("%s", sslError("tls roots"));
  } else {
    BIO* b = BIO_new_mem_buf(config.root_pem.data(), static_cast<int>(config.root_pem.size()));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int n = 0;
    while (X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
      ++n;
    }
    BIO_free(b);
    ERR_clear_error();
    if (n == 0) return core::errors::New("credentials: failed to append certificates");
  }
  if (!config.alpn.empty()) {
    std::string wire;
    for (const auto& p : config.alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned int>(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return core::Errorf("%s", sslError("tls"));
  if (!config.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, config.server_name.c_str());
    SSL_set1_host(ssl, config.server_name.c_str());
  }
  auto c = std::make_unique<duplexConn>(std::move(conn), ssl, true);
  TC_CHECK(c->SetReadTimeout(config.handshake_timeout));
  TC_CHECK(c->EnsureHandshake());
  // Reads after it wait as long as the caller sets.
  TC_CHECK(c->SetReadTimeout(core::Duration()));
  return std::unique_ptr<Conn>(std::move(c));
}

std::string NegotiatedProtocol(const Conn& conn) {
  auto* c = dynamic_cast<const duplexConn*>(&conn);
  return c ? const_cast<duplexConn*>(c)->Protocol() : std::string();
}

}  // namespace net::tls
