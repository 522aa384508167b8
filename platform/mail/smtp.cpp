/*
 * Sends one message over a fresh SMTP connection, with a fixed deadline for the whole
 * conversation. SendMail checks the arguments, dials and hands the connection to a Session, whose
 * Run walks through the commands in protocol order and stops at the first failure. Traffic goes
 * through Write and RawRead, which use the plain connection until StartTLS sets the TLS object and
 * go through OpenSSL from then on. OpenSSL in turn reaches the same connection through custom BIO
 * callbacks, which leave transport errors in a shared field for the caller to collect.
 */
#include "platform/mail/smtp.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "platform/core/lines.h"
#include "platform/core/strings.h"
#include "platform/crypto/hash.h"
#include "platform/net/net.h"

namespace mail {

const core::Error ErrUnencrypted = core::errors::New("unencrypted connection");

namespace {

using Clock = std::chrono::steady_clock;

// Takes the oldest queued OpenSSL error and empties the rest of the queue, so that a leftover
// can't be reported for a later failure.
std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

bool IsLocalhost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// An empty string is blank as well, but a tab is not.
bool Blank(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

// One reply, possibly of several lines. The lines are kept without their codes, and Text joins
// them with line feeds.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  std::string Text() const {
    std::string out;
    for (size_t i = 0; i < lines.size(); i++) {
      if (i) out += "\n";
      out += lines[i];
    }
    return out;
  }
};

// Keeps a reference to the config, which must outlive it. Once TLS starts, the BIO holds a pointer
// to this object, so the object must stay at the same address.
class Session {
 public:
  Session(const SMTPConfig& cfg, std::unique_ptr<net::Conn> conn, Clock::time_point deadline)
      : cfg_(cfg), conn_(std::move(conn)), deadline_(deadline) {}
  ~Session() {
    // This also frees the BIO, which SSL_set_bio handed over to the TLS object.
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    (void)conn_->Close();
  }

  core::Error Run(std::string_view from, std::string_view to, std::string_view message) {
    TC_CHECK(Expect(220));
    TC_CHECK(Hello());
    if (ext_.count("STARTTLS")) {
      TC_CHECK(Cmd(220, "STARTTLS"));
      TC_CHECK(StartTLS());
      // The extensions have to be asked for again after the handshake: a server may announce
      // others under TLS, and the AUTH list used below must be the new one.
      TC_CHECK(Hello());
    }
    // One non-blank field is enough to try authentication. If the server announces no AUTH, the
    // mail goes out without it.
    if (!(Blank(cfg_.username) && Blank(cfg_.password)) && ext_.count("AUTH")) TC_CHECK(Auth(ext_["AUTH"]));
    TC_CHECK(Cmd(250, "MAIL FROM:<" + std::string(from) + ">"));
    TC_CHECK(Cmd(25, "RCPT TO:<" + std::string(to) + ">"));
    TC_CHECK(Cmd(354, "DATA"));
    TC_CHECK(Write(DotStuffed(message)));
    // The server takes responsibility for the message with this reply, so an error from QUIT below
    // doesn't mean that the mail was refused.
    TC_CHECK(Expect(250));
    return Cmd(221, "QUIT");
  }

 private:
  // ---- bounded I/O ----
  core::Result<core::Duration> Remaining(core::Duration step) {
    // Gives the smaller of the step's own limit and the time left for the mail. With 25 seconds in
    // all and 20 used up, a 10-second step gets 5.
    auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero())
      return core::Errorf("smtp: the mail did not finish within %v", cfg_.mail_timeout);
    core::Duration d(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    return d < step ? d : step;
  }

  core::Result<size_t> RawRead(char* p, size_t n) {
    if (!ssl_) return conn_->Read(p, n);
    int k = SSL_read(ssl_, p, static_cast<int>(n));
    if (k > 0) return static_cast<size_t>(k);
    // A transport error recorded by the BIO callback says more than OpenSSL's generic failure, so
    // it goes first. The exchange clears it for the next call.
    if (io_err_) return std::exchange(io_err_, nullptr);
    // A proper TLS close reads as 0 bytes, like the end of a plain connection, and ReadLine turns
    // both into an unexpected EOF.
    if (SSL_get_error(ssl_, k) == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return core::errors::New(OpenSSLError("tls: read"));
  }

  core::Error Write(std::string_view data) {
    auto t = Remaining(cfg_.reply_timeout);
    if (!t.ok()) return t.error();
    TC_CHECK(conn_->SetWriteTimeout(*t));
    if (!ssl_) return conn_->Write(data);
    while (!data.empty()) {
      int k = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (k <= 0) {
        if (io_err_) return std::exchange(io_err_, nullptr);
        return core::errors::New(OpenSSLError("tls: write"));
      }
      data.remove_prefix(static_cast<size_t>(k));
    }
    return nullptr;
  }

  core::Result<std::string> ReadLine() {
    for (;;) {
      // One read may bring several lines or part of one, so what follows the line feed stays in
      // the buffer for the next call.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked only while no line feed has been found, so it bounds the memory that an endless
      // line can take.
      if (buf_.size() > 64 * 1024) return core::errors::New("smtp: reply line too long");
      // Worked out anew for each read. A server that trickles single bytes could renew the reply
      // timeout again and again, but the mail's deadline still ends the wait.
      auto t = Remaining(cfg_.reply_timeout);
      if (!t.ok()) return t.error();
      TC_CHECK(conn_->SetReadTimeout(*t));
      char chunk[4096];
      auto n = RawRead(chunk, sizeof chunk);
      if (!n.ok()) return n.error();
      if (*n == 0) return io::ErrUnexpectedEOF;
      buf_.append(chunk, *n);
    }
  }

  core::Result<Reply> ReadReply() {
    Reply r;
    for (;;) {
      auto line = ReadLine();
      if (!line.ok()) return line.error();
      if (line->size() < 3) return core::Errorf("smtp: short response: %s", *line);
      int code = 0;
      for (int i = 0; i < 3; i++) {
        char ch = (*line)[i];
        if (ch < '0' || ch > '9') return core::Errorf("smtp: invalid response: %s", *line);
        code = code * 10 + (ch - '0');
      }
      if (r.code && code != r.code) return core::Errorf("smtp: inconsistent response codes: %s", *line);
      r.code = code;
      // A hyphen after the code announces another line: "250-SIZE 1000" goes on, "250 OK" or a
      // bare "250" ends the reply.
      bool more = line->size() > 3 && (*line)[3] == '-';
      r.lines.push_back(line->size() > 4 ? line->substr(4) : "");
      if (!more) return r;
    }
  }

  // A one- or two-digit want matches the reply's leading digits (25 takes 250 and 251).
  static bool Matches(int code, int want) {
    if (want < 10) return code / 100 == want;
    if (want < 100) return code / 10 == want;
    return code == want;
  }

  core::Result<Reply> ExpectReply(int want) {
    auto r = ReadReply();
    if (!r.ok()) return r.error();
    // The server's own code and text become the error message, as in "535 ...".
    if (!Matches(r->code, want)) return core::Errorf("%d %s", r->code, r->Text());
    return r;
  }
  core::Error Expect(int want) {
    auto r = ExpectReply(want);
    return r.ok() ? nullptr : r.error();
  }
  core::Error Cmd(int want, const std::string& line) {
    TC_CHECK(Write(line + "\r\n"));
    return Expect(want);
  }

  // ---- greeting and extensions ----
  core::Error Hello() {
    TC_CHECK(Write("EHLO " + cfg_.helo + "\r\n"));
    auto r = ReadReply();
    if (!r.ok()) return r.error();
    // Cleared before the HELO fallback too, so after a refused EHLO neither STARTTLS nor AUTH is
    // tried.
    ext_.clear();
    if (r->code != 250) return Cmd(250, "HELO " + cfg_.helo);
    // The first line is the server's greeting, not an extension.
    for (size_t i = 1; i < r->lines.size(); i++) {
      std::string_view l = r->lines[i];
      size_t sp = l.find(' ');
      // "AUTH PLAIN LOGIN" is stored as key "AUTH" with value "PLAIN LOGIN", and "starttls" as
      // "STARTTLS" with an empty value. Run looks the keys up in upper case.
      std::string key = core::strings::ToUpper(l.substr(0, sp));
      ext_[key] = sp == std::string_view::npos ? "" : std::string(l.substr(sp + 1));
    }
    return nullptr;
  }

  // ---- TLS over the connection ----
  static int BioWrite(BIO* b, const char* p, int n) {
    auto* s = static_cast<Session*>(BIO_get_data(b));
    if (core::Error err = s->conn_->Write(std::string_view(p, static_cast<size_t>(n)))) {
      // OpenSSL can't carry this error type through its return value, so it is parked here for
      // Write, RawRead or StartTLS to pick up.
      s->io_err_ = err;
      return -1;
    }
    return n;
  }
  static int BioRead(BIO* b, char* p, int n) {
    auto* s = static_cast<Session*>(BIO_get_data(b));
    auto k = s->conn_->Read(p, static_cast<size_t>(n));
    if (!k.ok()) {
      s->io_err_ = k.error();
      return -1;
    }
    return static_cast<int>(*k);
  }
  // OpenSSL flushes the BIO during the handshake and fails if that is refused. Nothing is buffered
  // here, so reporting success is enough.
  static long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static BIO_METHOD* Method() {
    // Built once, on first use, and shared by all sessions; each session's pointer lives in its
    // BIO, not in this table.
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp conn");
      BIO_meth_set_write(bm, BioWrite);
      BIO_meth_set_read(bm, BioRead);
      BIO_meth_set_ctrl(bm, BioCtrl);
      return bm;
    }();
    return m;
  }

  core::Error StartTLS() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return core::errors::New(OpenSSLError("tls: context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (!cfg_.tls_skip_verify) {
      SSL_CTX_set_default_verify_paths(ctx_);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return core::errors::New(OpenSSLError("tls: session"));
    bool is_ip =
        cfg_.server.find_first_not_of("0123456789.") == std::string::npos || cfg_.server.find(':') != std::string::npos;
    if (!is_ip) SSL_set_tlsext_host_name(ssl_, cfg_.server.c_str());
    if (!cfg_.tls_skip_verify) {
      // Verifying the chain alone would accept a valid certificate issued for some other host;
      // this ties it to the configured server.
      X509_VERIFY_PARAM* p = SSL_get0_param(ssl_);
      if (is_ip ? X509_VERIFY_PARAM_set1_ip_asc(p, cfg_.server.c_str()) != 1
                : X509_VERIFY_PARAM_set1_host(p, cfg_.server.c_str(), 0) != 1)
        return core::errors::New(OpenSSLError("tls: server name"));
    }
    BIO* bio = BIO_new(Method());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_, bio, bio);
    // Bytes read ahead of the handshake would belong to nobody: the server waits for it.
    buf_.clear();
    auto t = Remaining(cfg_.reply_timeout);
    if (!t.ok()) return t.error();
    // The handshake both reads and writes, so it needs both limits set beforehand.
    TC_CHECK(conn_->SetReadTimeout(*t));
    TC_CHECK(conn_->SetWriteTimeout(*t));
    if (SSL_connect(ssl_) != 1) {
      if (io_err_) return core::Errorf("tls: handshake: %v", std::exchange(io_err_, nullptr));
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) return core::Errorf("tls: certificate: %s", X509_verify_cert_error_string(v));
      return core::errors::New(OpenSSLError("tls: handshake"));
    }
    return nullptr;
  }

  // ---- authentication ----
  core::Error Auth(const std::string& mechanisms) {
    if (!ssl_ && !IsLocalhost(cfg_.server)) return ErrUnencrypted;
    if (mechanisms.find("CRAM-MD5") != std::string::npos) return CramMD5();
    // CRAM-MD5 is preferred, and LOGIN is taken only when PLAIN is missing. Whatever else the list
    // holds, PLAIN is tried.
    if (mechanisms.find("LOGIN") != std::string::npos && mechanisms.find("PLAIN") == std::string::npos) return Login();
    std::string ir;
    // The empty part before the first NUL is the authorization identity, which leaves the server
    // to derive it from the user name.
    ir.push_back('\0');
    ir += cfg_.username;
    ir.push_back('\0');
    ir += cfg_.password;
    TC_CHECK(Write("AUTH PLAIN " + crypto::Base64Encode(ir) + "\r\n"));
    // The credentials went out with the command, so any further challenge is an error.
    return Challenges([](std::string_view c) -> core::Result<std::string> {
      return core::Errorf("unexpected server challenge: %s", c);
    });
  }

  core::Error Login() {
    TC_CHECK(Write("AUTH LOGIN\r\n"));
    return Challenges([this](std::string_view c) -> core::Result<std::string> {
      // The prompts must match exactly, case included; another prompt cancels the exchange.
      if (c == "Username:") return cfg_.username;
      if (c == "Password:") return cfg_.password;
      return core::Errorf("unexpected server challenge: %s", c);
    });
  }

  core::Error CramMD5() {
    TC_CHECK(Write("AUTH CRAM-MD5\r\n"));
    // The password is the HMAC key and isn't sent itself. The answer is the user name, a space and
    // 32 hex digits.
    return Challenges([this](std::string_view c) -> core::Result<std::string> {
      unsigned char mac[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (!HMAC(EVP_md5(), cfg_.password.data(), static_cast<int>(cfg_.password.size()),
                reinterpret_cast<const unsigned char*>(c.data()), c.size(), mac, &len))
        return core::errors::New(OpenSSLError("cram-md5"));
      return cfg_.username + " " + crypto::HexEncode(std::string_view(reinterpret_cast<char*>(mac), len));
    });
  }

  // Answers 334 challenges until the server accepts (235) or refuses.
  template <class Next>
  core::Error Challenges(Next next) {
    for (;;) {
      auto r = ReadReply();
      if (!r.ok()) return r.error();
      if (r->code == 235) return nullptr;
      if (r->code != 334) return core::Errorf("%d %s", r->code, r->Text());
      auto challenge = crypto::Base64Decode(r->Text());
      if (!challenge.ok()) {
        (void)Write("*\r\n");
        return core::Errorf("smtp: undecodable challenge: %v", challenge.error());
      }
      auto answer = next(*challenge);
      if (!answer.ok()) {
        // Cancels the exchange; the refusal that follows does not matter.
        if (!Write("*\r\n")) (void)ReadReply();
        return answer.error();
      }
      TC_CHECK(Write(crypto::Base64Encode(*answer) + "\r\n"));
    }
  }

  // Turns ".a\nb" into "..a\r\nb\r\n.\r\n". The added dot keeps a line of the message from being
  // taken for the end mark.
  static std::string DotStuffed(std::string_view msg) {
    std::string out;
    out.reserve(msg.size() + msg.size() / 64 + 8);
    bool line_start = true;
    for (size_t i = 0; i < msg.size(); i++) {
      char ch = msg[i];
      if (line_start && ch == '.') out.push_back('.');
      if (ch == '\n') {
        // A CR that is already there is kept, not doubled.
        if (out.empty() || out.back() != '\r') out.push_back('\r');
        out.push_back('\n');
        line_start = true;
        continue;
      }
      out.push_back(ch);
      line_start = false;
    }
    // Only an unfinished last line needs a line end, so a message that ends with one gains no
    // blank line.
    if (!line_start) out += "\r\n";
    out += ".\r\n";
    return out;
  }

  const SMTPConfig& cfg_;
  std::unique_ptr<net::Conn> conn_;
  Clock::time_point deadline_;
  // Received bytes not yet returned as lines.
  std::string buf_;
  std::map<std::string, std::string> ext_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Set by the BIO callbacks, and emptied by whoever reports it.
  core::Error io_err_;
};

}  // namespace

core::Error SendMail(const SMTPConfig& cfg, std::string_view from, std::string_view to, std::string_view message) {
  // Each goes into a command line of its own: a line break would add commands of its own.
  for (std::string_view a : {from, to})
    if (core::HasLineBreak(a) || a.find_first_of("<>") != std::string_view::npos)
      return core::Errorf("smtp: invalid address %q", std::string(a));
  if (core::HasLineBreak(cfg.helo) || core::HasLineBreak(cfg.username))
    return core::errors::New("smtp: a line break in the HELO name or the user name");
  // Fixed before dialling, so the time spent connecting counts towards the mail's limit.
  auto deadline = Clock::now() + std::chrono::nanoseconds(cfg.mail_timeout.Nanoseconds());
  core::Duration dial = cfg.connect_timeout < cfg.mail_timeout ? cfg.connect_timeout : cfg.mail_timeout;
  auto conn = net::Dial(net::JoinHostPort(cfg.server, std::to_string(cfg.port)), dial);
  if (!conn.ok()) return conn.error();
  Session s(cfg, std::move(*conn), deadline);
  return s.Run(from, to, message);
}

}  // namespace mail
