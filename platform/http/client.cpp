/*
 * Sends requests through libcurl and hands back replies whose bodies are streamed. Client::Do
 * checks the request, takes a pair of curl handles from the pool, sets a Transfer up on them and
 * drives it until the final reply head is in. The Transfer then becomes the response's body, and
 * reading that body drives it further. No thread runs behind it: bytes move only inside those
 * calls. The callbacks run within Drive and leave the head, body bytes and errors in the Transfer.
 * Finish returns the handles to the pool after a full success and destroys them otherwise.
 */
#include "platform/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/core/mutex.h"
#include "platform/core/strings.h"
#include "platform/http/header_check.h"
#include "platform/http/parser.h"

namespace http {

namespace {

std::once_flag curl_once;

// libcurl refuses a reply head past this; trailers get no more room than a head.
constexpr size_t kMaxReplyHead = 300 << 10;

// The curl handles of one transfer. The multi handle keeps the open connections, so a pair that is
// taken again can reuse them.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// The method as error texts show it: "GET" becomes "Get". The empty check comes first because
// front() needs a character.
std::string GoMethod(std::string_view m) {
  if (m.empty()) return {};
  return m.front() + core::strings::ToLower(m.substr(1));
}

// A reply line loses blanks and tabs in front and its line end behind.
std::string TrimLine(std::string_view s) {
  return std::string(core::strings::TrimRight(core::strings::TrimLeft(s, " \t"), " \t\r\n"));
}

}  // namespace

// Idle handle pairs of one client. A Transfer shares ownership of the pool, so a response body may
// outlive its Client and still give its handles back.
struct Client::Pool {
  core::Mutex mu;
  std::vector<std::unique_ptr<Handles>> idle TC_GUARDED_BY(mu);

  std::unique_ptr<Handles> Take() {
    {
      core::MutexLock lk(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        // Drops every option of the last transfer, among them pointers into a Transfer that may be
        // gone, but leaves the connections open.
        curl_easy_reset(h->easy);
        return h;
      }
    }
    auto h = std::make_unique<Handles>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    return h;
  }
  void Put(std::unique_ptr<Handles> h) {
    core::MutexLock lk(mu);
    // With 64 pairs idle already, this one is destroyed on return and its connections close.
    if (idle.size() < 64) idle.push_back(std::move(h));
  }
};

namespace {

// One request and its reply, read by the caller as the body. done_ means nothing more will arrive,
// failed() that it ended badly, and head_final_ that the collected head is the one to hand out.
// libcurl holds raw pointers to this object, so it must stay at one address until Finish.
class Transfer : public io::Reader {
 public:
  Transfer(std::shared_ptr<Client::Pool> pool, std::unique_ptr<Handles> h, ctx::Context c, std::string what,
           bool follow)
      : pool_(std::move(pool)), h_(std::move(h)), ctx_(std::move(c)), what_(std::move(what)), follow_(follow) {
    errbuf_[0] = 0;
  }
  ~Transfer() override { Finish(); }

  static size_t OnHeader(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->HeaderLine(std::string_view(p, size * n))) return 0;  // the transfer fails
    return size * n;
  }
  // The body as it came off the wire, before libcurl took its chunks apart: libcurl skips a
  // chunk line's extensions without end, so their length is checked here.
  static int OnDebug(CURL*, curl_infotype type, char* p, size_t n, void* self) {
    if (type == CURLINFO_DATA_IN) static_cast<Transfer*>(self)->Framing(std::string_view(p, n));
    return 0;
  }
  static size_t OnData(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->buf_.append(p, size * n);
    t->got_body_ = true;
    return size * n;
  }
  static size_t OnRead(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    auto r = t->upload_->Read(p, size * n);
    if (!r.ok()) {
      // libcurl reports only that a callback aborted, so the reader's own error is kept here for
      // Failure to wrap.
      t->upload_err_ = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }

  // false ends the transfer.
  bool HeaderLine(std::string_view line) {
    if (in_body_) {
      // A trailer: libcurl hands over every line, however many; nobody reads them.
      trailer_bytes_ += line.size();
      if (trailer_bytes_ <= kMaxReplyHead) return true;
      framing_ = core::errors::New("http: reply trailer too large");
      return false;
    }
    // A status line starts a new head, so what an informational reply or a followed redirect left
    // behind is thrown away. "HTTP/1.1 200 OK" gives proto "HTTP/1.1", status_code 200 and status
    // "200 OK".
    if (line.substr(0, 5) == "HTTP/") {
      header = Header();
      head_final_ = false;
      chunks_.reset();
      auto sp = line.find(' ');
      proto = std::string(line.substr(0, sp));
      if (sp != std::string_view::npos) {
        status_code = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        auto rest = line.substr(sp + 1);
        status = TrimLine(rest);
      }
      return true;
    }
    if (line == "\r\n" || line == "\n") {
      // The blank line ends a head, but not always the last one: after a 1xx reply or a redirect
      // being followed, another head comes. A 304, or a 3xx without Location, leads nowhere and is
      // final.
      bool informational = status_code >= 100 && status_code < 200;
      bool will_follow =
          follow_ && status_code >= 300 && status_code < 400 && status_code != 304 && header.Has("Location");
      if (!informational && !will_follow) head_final_ = true;
      if (!informational && core::strings::ToLower(header.Get("Transfer-Encoding")).find("chunked") != std::string::npos)
        WatchChunks();
      return true;
    }
    auto [name, value, found] = core::strings::Cut(line, ":");
    if (!found) return true;
    header.Add(TrimLine(name), TrimLine(value));
    return true;
  }

  // Sets up a second parser beside libcurl's own, used for its verdict on the framing alone; the
  // body the caller reads still comes from OnData. It is first fed a made-up chunked head, so that
  // the next bytes it gets are taken as chunks.
  void WatchChunks() {
    chunks_ = std::make_unique<detail::ResponseParser>(kMaxReplyHead);
    size_t used = 0;
    std::string why;
    (void)chunks_->Put("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", &used, &why);
    wire_.clear();
    // Header lines after a final head can only be trailers. After a redirect being followed this
    // stays false, so the next status line is still read as a head.
    in_body_ = head_final_;
  }
  // Checks raw chunked bytes as they arrive. What the parser did not use stays in wire_ and is
  // joined with the next piece, so a chunk line may be split across reads. After an error or the
  // last chunk the parser is dropped and further bytes are ignored.
  void Framing(std::string_view data) {
    if (!chunks_) return;
    wire_.append(data);
    size_t used = 0;
    std::string why;
    auto st = chunks_->Put(wire_, &used, &why);
    wire_.erase(0, used);
    if (st == detail::ResponseParser::Status::kError) {
      framing_ = core::Errorf("http: malformed chunked encoding: %s", why);
      chunks_.reset();
    } else if (chunks_->Done()) {
      chunks_.reset();
    }
  }

  // Moves the transfer on; false once it is over.
  void Drive() {
    if (done_) return;
    if (auto err = ctx_.Err()) {
      done_ = true;
      // result_ is still CURLE_OK here, so this error alone makes failed() true.
      ctx_err_ = err;
      return;
    }
    int running = 0;
    curl_multi_perform(h_->multi, &running);
    if (framing_) {
      done_ = true;  // what the peer sends is refused; the rest of it is not waited for
      return;
    }
    if (running == 0) {
      int left = 0;
      // The multi handle carries a single easy handle, so the one finished message holds this
      // transfer's result.
      while (CURLMsg* m = curl_multi_info_read(h_->multi, &left))
        if (m->msg == CURLMSG_DONE) result_ = m->data.result;
      done_ = true;
      return;
    }
    // Body bytes are ready for the caller, so there is no waiting for more. As nothing is fetched
    // until the next Drive, a slow reader also slows the sender.
    if (!buf_.empty() && head_final_) return;
    // Polling returns early on socket activity but knows nothing of the context. One that can be
    // cancelled or expire is therefore looked at again after at most 50 ms; without one, a second
    // will do.
    int ms = ctx_.StopToken().stop_possible() || ctx_.Deadline() ? 50 : 1000;
    curl_multi_poll(h_->multi, nullptr, 0, ms, nullptr);
  }

  // Turns the end of a failed transfer into one error, led by the method and URL. The causes
  // recorded on this side come before result_, because libcurl shows them as a general callback
  // failure or not at all. It needs the handles, so it must run before Finish.
  core::Error Failure(bool reading_body) {
    if (ctx_err_) return core::Errorf("%s: %w", what_, ctx_err_);
    if (upload_err_) return core::Errorf("%s: %w", what_, upload_err_);
    if (framing_) return core::Errorf("%s: %w", what_, framing_);
    switch (result_) {
      case CURLE_OPERATION_TIMEDOUT: {
        // No connection was made in time: nothing of the request left, as with a refused one.
        curl_off_t connected = 0;
        curl_easy_getinfo(h_->easy, CURLINFO_CONNECT_TIME_T, &connected);
        if (!reading_body && connected == 0)
          return core::Errorf("%s: dial tcp %s: %w (%w)", what_, dial_addr, net::ErrTimeout, ctx::DeadlineExceeded);
        return core::Errorf(reading_body ? "%s: %w (Client.Timeout or context cancellation while reading body)"
                                         : "%s: %w (Client.Timeout exceeded while awaiting headers)",
                            what_, ctx::DeadlineExceeded);
      }
      case CURLE_TOO_MANY_REDIRECTS:
        return core::Errorf("%s: stopped after %d redirects", what_, max_redirects);
      case CURLE_COULDNT_CONNECT: {
        long os = 0;
        curl_easy_getinfo(h_->easy, CURLINFO_OS_ERRNO, &os);
        // Without a system error number there is nothing exact to name, and libcurl's own text
        // below is used.
        if (os != 0)
          return core::Errorf("%s: dial tcp %s: connect: %s", what_, dial_addr, net::ErrnoText(static_cast<int>(os)));
        break;
      }
      case CURLE_COULDNT_RESOLVE_HOST:
        return core::Errorf("%s: dial tcp: lookup %s: no such host", what_, host_name);
      default:
        break;
    }
    // The error buffer holds the more detailed text when libcurl wrote one; its first byte is
    // zeroed at construction so that an unused buffer reads as empty.
    std::string why = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    if (reading_body && result_ == CURLE_PARTIAL_FILE) return core::Errorf("%s: %w", what_, io::ErrUnexpectedEOF);
    return core::Errorf("%s: %s", what_, why);
  }

  // Gives out buffered bytes first and drives the transfer only when none are left, so what
  // arrived before a failure is delivered ahead of the error. Returns 0 at the end of the body,
  // and again on later calls.
  core::Result<size_t> Read(char* p, size_t n) override {
    if (closed_) return ErrBodyReadAfterClose;
    while (buf_.size() - off_ == 0 && !done_) {
      buf_.clear();
      off_ = 0;
      Drive();
    }
    size_t avail = buf_.size() - off_;
    if (avail > 0) {
      size_t k = std::min(n, avail);
      std::memcpy(p, buf_.data() + off_, k);
      off_ += k;
      return k;
    }
    // The handles are kept on this path, since Failure may query them and a later Read may report
    // the error again.
    if (failed()) return Failure(true);
    Finish();
    return size_t{0};
  }

  void Start() {
    curl_multi_add_handle(h_->multi, h_->easy);
    added_ = true;
  }

  // Runs until the final reply head arrived or the transfer ended.
  void AwaitHead() {
    while (!done_ && !(head_final_ && (got_body_ || HeadOnlyLikely()))) Drive();
  }
  bool HeadOnlyLikely() const { return true; }
  bool done() const { return done_; }
  bool failed() const { return ctx_err_ || upload_err_ || framing_ || result_ != CURLE_OK; }
  bool head_final() const { return head_final_; }

  void Close() {
    closed_ = true;
    Finish();
  }

  // Ends the use of the handles; further calls do nothing because h_ is then null. The easy handle
  // leaves the multi handle first, which stops the transfer, and only then is the header list
  // freed, as libcurl reads it without a copy.
  void Finish() {
    if (!h_) return;
    if (added_) curl_multi_remove_handle(h_->multi, h_->easy);
    added_ = false;
    if (slist_) curl_slist_free_all(slist_);
    slist_ = nullptr;
    // A body closed before its end has done_ false, so its connection, with unread bytes still on
    // it, is closed and not reused.
    if (done_ && !failed()) {
      pool_->Put(std::move(h_));
    } else {
      h_.reset();  // a broken or cut transfer does not go back for reuse
    }
  }

  CURL* easy() { return h_->easy; }
  char* errbuf() { return errbuf_; }

  std::shared_ptr<Client::Pool> pool_;
  std::unique_ptr<Handles> h_;
  ctx::Context ctx_;
  std::string what_;
  bool follow_;
  int max_redirects = 10;
  std::string dial_addr, host_name;
  curl_slist* slist_ = nullptr;
  io::Reader* upload_ = nullptr;
  std::unique_ptr<io::Reader> upload_owner_;
  core::Error upload_err_;
  core::Error ctx_err_;

  Header header;
  int status_code = 0;
  std::string status, proto;

 private:
  std::string buf_;
  size_t off_ = 0;
  bool got_body_ = false;
  bool head_final_ = false;
  bool done_ = false;
  bool added_ = false;
  bool closed_ = false;
  // A chunked body's framing, followed as it arrives; what of it is not parsed yet.
  std::unique_ptr<detail::ResponseParser> chunks_;
  std::string wire_;
  bool in_body_ = false;
  size_t trailer_bytes_ = 0;
  core::Error framing_;
  CURLcode result_ = CURLE_OK;
  char errbuf_[CURL_ERROR_SIZE];
};

}  // namespace

Response::~Response() = default;

// Ends the transfer early if it is still running; a later Read then returns ErrBodyReadAfterClose.
// A body that is not a Transfer is left as it is.
void Response::Close() {
  if (auto* t = dynamic_cast<Transfer*>(body.get())) t->Close();
}

Client::Client(ClientOptions options) : opt_(std::move(options)), pool_(std::make_shared<Pool>()) {
  // Global setup has to come before any handle is made, and once for the process however many
  // clients there are.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Client::~Client() = default;

core::Result<std::unique_ptr<Response>> Client::Get(std::string_view u) {
  auto req = Request::New("GET", u);
  if (!req.ok()) return req.error();
  return Do(*req);
}

// Returns as soon as the final head is in, with the body still to be read. A failure before that
// is returned here, and a later one comes out of the body's Read.
core::Result<std::unique_ptr<Response>> Client::Do(Request& req) {
  std::string full = req.url.String();
  // Error texts travel into replies, audit records and logs: they name the URL without its
  // query and its user information, where tokens and secrets ride.
  url::URL shown = req.url;
  shown.user.clear();
  shown.has_user = false;
  shown.raw_query.clear();
  shown.force_query = false;
  shown.fragment.clear();
  std::string what = fmt::format("{} {}", GoMethod(req.method), core::Quote(shown.String()));
  if (req.url.scheme != "http" && req.url.scheme != "https")
    return core::Errorf("%s: unsupported protocol scheme %q", what, req.url.scheme);
  if (req.url.host.empty()) return core::Errorf("%s: http: no Host in request URL", what);
  // At least one of the three limits must be positive. A deadline on the request's context does
  // not count.
  if (opt_.timeout.Milliseconds() <= 0 && opt_.connect_timeout.Milliseconds() <= 0 &&
      opt_.idle_timeout.Milliseconds() <= 0)
    return core::Errorf("%s: http: client without a time limit", what);
  // A line break in a field would end the head early and smuggle fields of the caller's
  // choosing (or a second request) onto the connection.
  if (core::Error bad = CheckHeader(req.header)) return core::Errorf("%s: %w", what, bad);
  // A method must be a token, as a field name must, so the same check serves for both.
  if (!ValidHeaderFieldValue(req.host) || !ValidHeaderFieldName(req.method))
    return core::Errorf("%s: net/http: invalid request host or method", what);

  auto t = std::make_unique<Transfer>(pool_, pool_->Take(), req.Context(), what, opt_.follow_redirects);
  t->max_redirects = opt_.max_redirects;
  t->host_name = req.url.Hostname();
  std::string port = req.url.Port();
  if (port.empty()) port = req.url.scheme == "https" ? "443" : "80";
  t->dial_addr = net::JoinHostPort(t->host_name, port);
  CURL* e = t->easy();
  // libcurl copies string options, so full and the other local strings need not outlive this call.
  curl_easy_setopt(e, CURLOPT_URL, full.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf());
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  // The pointer stays good when t moves into resp->body below: the unique_ptr moves, the Transfer
  // does not.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Only for the raw body (OnDebug); libcurl's texts go nowhere.
  curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &Transfer::OnDebug);
  curl_easy_setopt(e, CURLOPT_DEBUGDATA, t.get());
  // The debug function is called only in verbose mode; without this line Framing would get no
  // data.
  curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Holds followed redirects to the same two schemes as the first URL.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (opt_.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opt_.max_redirects));
  }
  int64_t limit_ms = opt_.timeout.Milliseconds();
  if (auto rem = req.Context().Remaining()) {
    // The sooner of the client's timeout and the context's deadline wins: 30000 ms with 5000 ms
    // left gives 5000. The floor of 1 matters because libcurl takes 0 as no limit.
    int64_t r = std::max<int64_t>(1, rem->Milliseconds());
    if (limit_ms == 0 || r < limit_ms) limit_ms = r;
  }
  if (limit_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms));
  if (opt_.connect_timeout.Milliseconds() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt_.connect_timeout.Milliseconds()));
  if (int64_t idle = opt_.idle_timeout.Milliseconds(); idle > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl counts whole seconds here, so the idle limit is rounded up: 1500 ms becomes 2 s. The
    // transfer is cut when it stays below one byte a second for that long.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, (idle + 999) / 1000)));
  }
  if (opt_.no_proxy)
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // an empty proxy turns the environment's off too
  else if (!opt_.proxy.empty())
    curl_easy_setopt(e, CURLOPT_PROXY, opt_.proxy.c_str());
  if (opt_.insecure_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!opt_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opt_.ca_file.c_str());
  if (opt_.buffer_size) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(opt_.buffer_size));

  // Headers exactly as the caller set them: none of curl's own defaults.
  curl_slist* sl = nullptr;
  bool has_accept = false, has_ct = false, has_ae = false;
  for (const auto& [k, vs] : req.header.map()) {
    if (k == "Host") continue;
    if (k == "Accept") has_accept = true;
    if (k == "Content-Type") has_ct = true;
    if (k == "Accept-Encoding") has_ae = true;
    // libcurl takes "Name;" as a field with an empty value, whereas "Name:" would remove the
    // field. The list copies each string, so the temporaries may go.
    for (const auto& v : vs) sl = curl_slist_append(sl, v.empty() ? (k + ";").c_str() : (k + ": " + v).c_str());
  }
  if (!req.host.empty() && req.host != req.url.host) sl = curl_slist_append(sl, ("Host: " + req.host).c_str());
  // A name with nothing after the colon stops libcurl from adding its own field of that name.
  if (!has_accept) sl = curl_slist_append(sl, "Accept:");
  if (!has_ct) sl = curl_slist_append(sl, "Content-Type:");
  // Without this libcurl may send "Expect: 100-continue" with a larger body and wait for an answer
  // before sending it.
  sl = curl_slist_append(sl, "Expect:");
  if (!has_ae) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");  // decoded for the caller
  if (req.close) sl = curl_slist_append(sl, "Connection: close");

  // A length of 0 means no body even when a reader is set; a negative one means the length is
  // unknown, and the body goes out chunked.
  bool has_body = req.body != nullptr && req.content_length != 0;
  if (has_body) {
    // Borrowed from the request, which must stay alive while the body is being sent.
    t->upload_ = req.body.get();
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, t.get());
    if (req.content_length < 0) sl = curl_slist_append(sl, "Transfer-Encoding: chunked");
    if (req.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length));
    } else {
      curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      if (req.content_length >= 0)
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.content_length));
      // Upload mode would send PUT; this puts the request's own method in its place.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    // An empty body given outright, so libcurl does not go to a read callback for one. This option
    // is not copied, but a literal lives long enough.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, sl);
  t->slist_ = sl;

  t->Start();
  t->AwaitHead();
  if (!t->head_final()) {
    // No reply (or only one that was being followed) before the end.
    if (t->failed()) return t->Failure(false);
    if (t->status_code == 0) return core::Errorf("%s: EOF", what);
  }
  auto resp = std::make_unique<Response>();
  resp->status_code = t->status_code;
  resp->status = t->status;
  resp->proto = t->proto;
  resp->header = std::move(t->header);
  char* eff = nullptr;
  // The string belongs to the easy handle, so it is copied into the response while t still holds
  // that handle.
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
  if (eff) resp->url = eff;
  if (!has_ae && resp->header.Get("Content-Encoding") == "gzip") {
    // Decoded on the way in, so the encoding and length no longer describe the body.
    resp->header.Del("Content-Encoding");
    resp->header.Del("Content-Length");
  }
  auto cl = resp->header.Get("Content-Length");
  if (!cl.empty() && !resp->header.Has("Content-Encoding")) resp->content_length = std::atoll(cl.c_str());
  // A HEAD reply states the length of a body that is not sent, so it is taken even beside a
  // Content-Encoding, and is -1 when absent.
  if (req.method == "HEAD") resp->content_length = cl.empty() ? -1 : std::atoll(cl.c_str());
  resp->body = std::move(t);
  return resp;
}

}  // namespace http
