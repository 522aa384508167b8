#include "platform/net/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/core/fmt.h"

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

// The BIO that carries TLS records over the inner connection.
int bioWrite(BIO* b, const char* data, int len) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  if (c->Write(std::string_view(data, static_cast<size_t>(len)))) return -1;
  return len;
}
int bioRead(BIO* b, char* data, int len) {
  auto* c = static_cast<Conn*>(BIO_get_data(b));
  auto n = c->Read(data, static_cast<size_t>(len));
  if (!n.ok()) return -1;
  return static_cast<int>(*n);
}
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* connMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* mm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "net-conn");
    BIO_meth_set_write(mm, bioWrite);
    BIO_meth_set_read(mm, bioRead);
    BIO_meth_set_ctrl(mm, bioCtrl);
    BIO_meth_set_create(mm, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return mm;
  }();
  return m;
}

class tlsConn final : public Conn {
 public:
  tlsConn(std::unique_ptr<Conn> inner, SSL_CTX* ctx) : inner_(std::move(inner)), ssl_(SSL_new(ctx)) {
    BIO* b = BIO_new(connMethod());
    BIO_set_data(b, inner_.get());
    SSL_set_bio(ssl_, b, b);
    SSL_set_accept_state(ssl_);
  }
  ~tlsConn() override { SSL_free(ssl_); }

  core::Result<size_t> Read(char* p, size_t n) override {
    std::lock_guard l(mu_);
    TC_CHECK(handshake());
    int k = SSL_read(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    if (k > 0) return static_cast<size_t>(k);
    int e = SSL_get_error(ssl_, k);
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return core::Errorf("%s", sslError("tls read"));
  }
  core::Error Write(std::string_view p) override {
    std::lock_guard l(mu_);
    TC_CHECK(handshake());
    while (!p.empty()) {
      int k = SSL_write(ssl_, p.data(), static_cast<int>(std::min<size_t>(p.size(), 1 << 30)));
      if (k <= 0) return core::Errorf("%s", sslError("tls write"));
      p.remove_prefix(static_cast<size_t>(k));
    }
    return nullptr;
  }
  core::Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  core::Error SetReadTimeout(core::Duration d) override { return inner_->SetReadTimeout(d); }
  core::Error SetWriteTimeout(core::Duration d) override { return inner_->SetWriteTimeout(d); }

 private:
  core::Error handshake() {
    if (done_) return nullptr;
    if (SSL_do_handshake(ssl_) != 1) return core::Errorf("%s", sslError("tls handshake"));
    done_ = true;
    return nullptr;
  }
  // One TLS session is one state machine: reads and writes of different threads take turns.
  std::mutex mu_;
  std::unique_ptr<Conn> inner_;
  SSL* ssl_;
  bool done_ = false;
};

class tlsListener final : public Listener {
 public:
  tlsListener(std::unique_ptr<Listener> inner, SSL_CTX* ctx) : inner_(std::move(inner)), ctx_(ctx) {}
  ~tlsListener() override { SSL_CTX_free(ctx_); }
  core::Result<std::unique_ptr<Conn>> Accept() override {
    auto c = TC_TRY(inner_->Accept());
    return std::unique_ptr<Conn>(std::make_unique<tlsConn>(std::move(c), ctx_));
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

}  // namespace net::tls
