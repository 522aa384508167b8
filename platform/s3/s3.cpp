/*
 * Talks to an S3-compatible store over libcurl, signing requests with AWS Signature Version 4.
 * Most operations go through Do, which has Prepare sign and address the request, runs it to
 * completion and leaves the HTTP status for Check to judge. GetObject instead wraps the prepared
 * handle in a reader that drives the transfer as the caller reads. Presigned links are computed
 * locally with the same signing code. The string that is signed and the request that is sent must
 * agree, so both are built from the same encoding helpers. Handles share connections and DNS
 * answers through one process-wide object.
 */
#include "platform/s3/s3.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <pugixml.hpp>

#include "platform/core/lines.h"
#include "platform/core/mutex.h"
#include "platform/core/strings.h"

namespace s3 {

namespace {

// Lower case, as the signature format demands: the byte 0xAB becomes "ab".
std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(md, sizeof md);
}

// Returns the 32 raw bytes, not hex, because Sign feeds one result in as the key of the next.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

// UTC with zero padding, always 16 characters for a four-digit year. Sign relies on the first
// eight being the date.
std::string AmzDate(core::Time t) {
  core::Civil c = t.UTC().Fields();
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Builds the query string for both the signature and the URL. Pairs are encoded before they are
// sorted, since the signature orders the encoded forms. partNumber 2 and uploadId "a/b" give
// "partNumber=2&uploadId=a%2Fb", and a name without a value keeps its equals sign, as in
// "uploads=".
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> q;
  q.reserve(query.size());
  for (const auto& [k, v] : query) q.emplace_back(UriEncode(k, false), UriEncode(v, false));
  std::sort(q.begin(), q.end());
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

struct Signed {
  std::string signature, signed_headers, scope;
};

// Computes the signature in three stages: a canonical text of the request, a text to sign that
// holds its hash, and a key derived from the secret. Header names must come in lower case and the
// path already encoded, as neither is changed here. Values are trimmed and headers sorted on a
// copy, so the caller's list stays as it was.
Signed Sign(const Config& cfg, const SignInput& in) {
  auto headers = in.headers;
  for (auto& [k, v] : headers) v = core::strings::Trim(std::move(v), " \t");
  std::sort(headers.begin(), headers.end());
  std::string canon_headers, signed_headers;
  for (const auto& [k, v] : headers) {
    canon_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += k;
  }
  // Each header line ends in a line break of its own, so the extra one after them produces the
  // blank line the format requires. Any change in this layout alters the hash, and the store
  // rejects the request.
  std::string canonical = in.method + "\n" + in.path + "\n" + CanonicalQuery(in.query) + "\n" + canon_headers + "\n" +
                          signed_headers + "\n" + in.payload_hash;
  std::string amz = AmzDate(in.time);
  // Cut from the same timestamp, so the scope and the key cannot fall on different days around
  // midnight.
  std::string date = amz.substr(0, 8);
  std::string scope = date + "/" + cfg.region + "/s3/aws4_request";
  std::string to_sign = "AWS4-HMAC-SHA256\n" + amz + "\n" + scope + "\n" + Sha256Hex(canonical);
  // Each HMAC becomes the key of the next, which ties the final key to one day, region and
  // service. The order must match the parts of scope.
  std::string k = Hmac("AWS4" + cfg.secret_key, date);
  k = Hmac(k, cfg.region);
  k = Hmac(k, "s3");
  k = Hmac(k, "aws4_request");
  std::string sig = Hmac(k, to_sign);
  return {Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()), signed_headers, scope};
}

// Connections and DNS answers are shared by every request of the process.
class Share {
 public:
  // Global initialization has to come before other libcurl calls. The lock callbacks are installed
  // before the share is put to use, since handles on several threads reach it at once.
  Share() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  CURLSH* get() { return sh_; }

 private:
  // libcurl takes a stripe in one callback and gives it back in another, the stripe chosen
  // by the kind of data at run time, and what a stripe guards lives inside the share
  // handle, not here: the analysis can name none of it.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* p) TC_NO_THREAD_SAFETY_ANALYSIS {
    // The kinds of data are numbered below kLocks, so the remainder leaves the number unchanged
    // and just keeps the index in range.
    static_cast<Share*>(p)->m_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* p) TC_NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(p)->m_[data % kLocks].unlock();
  }
  static constexpr int kLocks = CURL_LOCK_DATA_LAST;  // one per kind of data libcurl locks
  core::Mutex m_[kLocks];
  CURLSH* sh_;  // set in the constructor, only read after
};

// A function-local static is constructed once even when threads race for it. The ClientImpl
// constructor calls this so that libcurl is initialized before the first handle is created.
Share& GlobalShare() {
  static Share s;
  return s;
}

// Takes code and message from the XML error body where there is one. Without a code, a 404 becomes
// NoSuchKey and a 503 becomes HTTP503, with the message "HTTP503 (status 503)".
core::Error ParseError(long status, const std::string& body) {
  pugi::xml_document doc;
  std::string code, message;
  if (!body.empty() && doc.load_buffer(body.data(), body.size())) {
    auto e = doc.child("Error");
    code = e.child_value("Code");
    message = e.child_value("Message");
  }
  if (code.empty()) {
    if (status == 404)
      code = "NoSuchKey";
    else
      code = "HTTP" + std::to_string(status);
  }
  if (message.empty()) message = core::Sprintf("%s (status %d)", code, status);
  return core::MakeError<S3Error>(static_cast<int>(status), code, message);
}

struct Response {
  long status = 0;
  std::string body;
  std::string etag;
};

// libcurl treats a count other than the one offered as a failure and aborts the transfer.
size_t CollectBody(char* p, size_t size, size_t n, void* ud) {
  static_cast<Response*>(ud)->body.append(p, size * n);
  return size * n;
}

size_t CollectHeader(char* p, size_t size, size_t n, void* ud) {
  std::string_view line(p, size * n);
  // Header names are compared without regard to case. The line is not NUL-terminated, so its
  // length is checked before five characters are compared. Quotes around the value are kept:
  // CompleteMultipartUpload sends the tag back as received.
  if (line.size() > 5 && strncasecmp(line.data(), "etag:", 5) == 0) {
    std::string v(core::strings::TrimRight(core::strings::Trim(line.substr(5), " \t"), "\r\n"));
    static_cast<Response*>(ud)->etag = v;
  }
  return size * n;
}

// State of a streamed body: left counts the bytes still owed to the declared size, and err keeps
// the reader's own error, which libcurl's result code cannot carry.
struct Upload {
  io::Reader* r;
  int64_t left;
  core::Error err;
};

size_t ReadBody(char* buf, size_t size, size_t n, void* ud) {
  auto* u = static_cast<Upload*>(ud);
  // Never asks the reader for more than was declared. With 100000 bytes and a 65536-byte buffer,
  // full reads take 65536, then 34464, and the next call returns 0 to end the body.
  size_t want = std::min<size_t>(size * n, static_cast<size_t>(u->left));
  if (want == 0) return 0;
  auto got = u->r->Read(buf, want);
  if (!got.ok()) {
    u->err = got.error();
    return CURL_READFUNC_ABORT;
  }
  // Returning 0 here would tell libcurl that the body is complete although bytes are still owed,
  // so the upload is aborted with a clear error.
  if (*got == 0) {
    u->err = core::errors::New("body ended before its declared size");
    return CURL_READFUNC_ABORT;
  }
  u->left -= static_cast<int64_t>(*got);
  return *got;
}

// Owns a handle together with its header list. libcurl keeps a pointer to the list instead of a
// copy, so the two must live equally long.
class Easy {
 public:
  Easy() : h_(curl_easy_init()) {}
  ~Easy() {
    if (list_) curl_slist_free_all(list_);
    curl_easy_cleanup(h_);
  }
  CURL* get() { return h_; }
  // Appending to an empty list creates its head, so the list is handed to libcurl after the
  // headers have been added.
  void Header(const std::string& h) { list_ = curl_slist_append(list_, h.c_str()); }
  curl_slist* headers() { return list_; }

 private:
  CURL* h_;
  curl_slist* list_ = nullptr;
};

class ClientImpl;

// Streams an object: the transfer is driven from Read with curl's multi interface, pausing
// when the reader falls behind so memory stays bounded.
class ObjectReader : public io::Reader {
 public:
  // The handle stores this object's address for OnData, so the reader must stay where it was
  // constructed.
  ObjectReader(std::unique_ptr<Easy> easy) : easy_(std::move(easy)), multi_(curl_multi_init()) {
    curl_easy_setopt(easy_->get(), CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(easy_->get(), CURLOPT_WRITEDATA, this);
    curl_multi_add_handle(multi_, easy_->get());
  }
  ~ObjectReader() override {
    // The handle has to leave the multi handle before either is destroyed; easy_ itself is
    // released after this body has run.
    curl_multi_remove_handle(multi_, easy_->get());
    curl_multi_cleanup(multi_);
  }

  // Runs until the status is known; an error reply is read whole and returned.
  core::Error Start() {
    while (!done_ && status_ == 0) Step();
    // The loop above ends when the first body bytes reveal the status or the transfer is over. On
    // success, the start of the object may already be in buf_.
    if (status_ == 0) status_ = Status();
    if (!result_err_.IsNil()) return result_err_;
    // Redirects land here too, since libcurl does not follow them unless told to.
    if (status_ >= 300) {
      while (!done_) Step();
      return ParseError(status_, errbody_);
    }
    return {};
  }

  // Hands out buffered bytes and drives the transfer when there are none. Bytes that arrived
  // before a failure are delivered first, then the error; a result of 0 for a nonzero size marks
  // the end of the object.
  core::Result<size_t> Read(char* out, size_t size) override {
    while (buf_.size() == pos_ && !done_) {
      if (paused_) {
        // Cleared before the call, because resuming can deliver data at once and OnData may set it
        // again.
        paused_ = false;
        curl_easy_pause(easy_->get(), CURLPAUSE_CONT);
      }
      Step();
    }
    if (buf_.size() == pos_) {
      if (result_err_) return result_err_;
      if (status_ >= 300) return ParseError(status_, errbody_);
      return size_t{0};
    }
    size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return n;
  }

 private:
  long Status() {
    long s = 0;
    curl_easy_getinfo(easy_->get(), CURLINFO_RESPONSE_CODE, &s);
    return s;
  }
  // Moves the transfer on without blocking, then collects its completion. It sleeps up to 100 ms
  // for socket activity, and only when there is nothing for Read to return.
  void Step() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        if (m->data.result != CURLE_OK)
          result_err_ = core::MakeError<S3Error>(0, "", curl_easy_strerror(m->data.result));
        // An empty object never reaches OnData, so its status is picked up at completion.
        if (status_ == 0) status_ = Status();
      }
    }
    if (!done_ && running && buf_.size() == pos_) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  }
  // Keeps an error reply apart from object data, so that XML never reaches the caller as content.
  static size_t OnData(char* p, size_t size, size_t n, void* ud) {
    auto* self = static_cast<ObjectReader*>(ud);
    if (self->status_ == 0) self->status_ = self->Status();
    if (self->status_ >= 300) {
      self->errbody_.append(p, size * n);
      return size * n;
    }
    // At 1 MiB unread the chunk is refused and libcurl offers it again after the resume. One byte
    // less still accepts a whole chunk, so the buffer can exceed the mark by up to that much.
    if (self->buf_.size() - self->pos_ >= kHighWater) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->buf_.append(p, size * n);
    return size * n;
  }
  static constexpr size_t kHighWater = 1 << 20;

  std::unique_ptr<Easy> easy_;
  CURLM* multi_;
  std::string buf_, errbody_;
  size_t pos_ = 0;
  long status_ = 0;
  bool done_ = false, paused_ = false;
  core::Error result_err_;
};

class ClientImpl : public Client {
 public:
  explicit ClientImpl(Config cfg) : cfg_(std::move(cfg)) { GlobalShare(); }

  core::Error MakeBucket(const std::string& bucket) override {
    std::string body;
    // The default region is expressed by an empty body; another one has to be named as the
    // location.
    if (!cfg_.region.empty() && cfg_.region != "us-east-1")
      body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
             cfg_.region + "</LocationConstraint></CreateBucketConfiguration>";
    Response r;
    TC_CHECK(Do("PUT", bucket, "", {}, {}, &body, nullptr, 0, r));
    return Check(r);
  }

  // Streams exactly size bytes in a single attempt on the calling thread. The reader is consumed
  // as it goes, so a retry needs a fresh one.
  core::Error PutObject(const std::string& bucket, const std::string& key, io::Reader& body, int64_t size,
                        const ObjectOptions& opts) override {
    Response r;
    TC_CHECK(Do("PUT", bucket, key, {}, Headers(opts), nullptr, &body, size, r));
    return Check(r);
  }

  core::Result<std::unique_ptr<io::Reader>> GetObject(const std::string& bucket, const std::string& key) override {
    auto easy = std::make_unique<Easy>();
    Prepare(*easy, "GET", bucket, key, {}, {}, core::Now());
    auto reader = std::make_unique<ObjectReader>(std::move(easy));
    // Waits for the status, so a missing key is reported here and not at the first Read.
    TC_CHECK(reader->Start());
    return std::unique_ptr<io::Reader>(std::move(reader));
  }

  core::Error RemoveObject(const std::string& bucket, const std::string& key) override {
    Response r;
    TC_CHECK(Do("DELETE", bucket, key, {}, {}, nullptr, nullptr, 0, r));
    // Makes a repeated removal succeed.
    if (r.status == 404) return {};  // already gone
    return Check(r);
  }

  core::Result<std::string> NewMultipartUpload(const std::string& bucket, const std::string& key,
                                               const ObjectOptions& opts) override {
    Response r;
    std::string empty;
    // The empty body is passed on purpose: without one Do would not select POST, and libcurl would
    // send its default GET.
    TC_CHECK(Do("POST", bucket, key, {{"uploads", ""}}, Headers(opts), &empty, nullptr, 0, r));
    TC_CHECK(Check(r));
    pugi::xml_document doc;
    if (!doc.load_buffer(r.body.data(), r.body.size()))
      return core::errors::New("unreadable reply to a multipart upload start");
    std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
    if (id.empty()) return core::errors::New("the store gave no upload id");
    return id;
  }

  // The returned tag has to be kept with its part number, as CompleteMultipartUpload needs both.
  core::Result<std::string> PutObjectPart(const std::string& bucket, const std::string& key,
                                          const std::string& upload_id, int part_number, io::Reader& body,
                                          int64_t size) override {
    Response r;
    TC_CHECK(Do("PUT", bucket, key, {{"partNumber", std::to_string(part_number)}, {"uploadId", upload_id}}, {}, nullptr,
                &body, size, r));
    TC_CHECK(Check(r));
    return r.etag;
  }

  core::Error CompleteMultipartUpload(const std::string& bucket, const std::string& key, const std::string& upload_id,
                                      const std::vector<Part>& parts) override {
    pugi::xml_document doc;
    auto root = doc.append_child("CompleteMultipartUpload");
    // Parts are written in the order given, while S3 expects ascending part numbers, so the caller
    // must supply them sorted.
    for (const auto& p : parts) {
      auto e = root.append_child("Part");
      e.append_child("PartNumber").text().set(p.number);
      e.append_child("ETag").text().set(p.etag.c_str());
    }
    struct W : pugi::xml_writer {
      std::string s;
      void write(const void* d, size_t n) override { s.append(static_cast<const char*>(d), n); }
    } w;
    doc.save(w, "", pugi::format_raw | pugi::format_no_declaration);
    Response r;
    TC_CHECK(
        Do("POST", bucket, key, {{"uploadId", upload_id}}, {{"content-type", "application/xml"}}, &w.s, nullptr, 0, r));
    TC_CHECK(Check(r));
    // The store may report a failure inside a 200 reply.
    pugi::xml_document reply;
    // The HTTP status was a success, so 500 stands in for it, while code and message come from the
    // body.
    if (!r.body.empty() && reply.load_buffer(r.body.data(), r.body.size()) && reply.child("Error"))
      return ParseError(500, r.body);
    return {};
  }

  // Unlike in RemoveObject, a 404 is an error here.
  core::Error AbortMultipartUpload(const std::string& bucket, const std::string& key,
                                   const std::string& upload_id) override {
    Response r;
    TC_CHECK(Do("DELETE", bucket, key, {{"uploadId", upload_id}}, {}, nullptr, nullptr, 0, r));
    return Check(r);
  }

  // Puts the signature in the query, so that the link works as a plain GET without extra headers;
  // nothing is sent here. One timestamp serves both the query and the signature.
  core::Result<std::string> PresignedGetObject(const std::string& bucket, const std::string& key,
                                               core::Duration expiry) override {
    core::Time now = core::Now();
    std::string amz = AmzDate(now);
    std::string path = Path(bucket, key);
    SignInput in{"GET", path, {}, {{"host", cfg_.endpoint}}, "UNSIGNED-PAYLOAD", now};
    // These parameters are themselves signed, so the scope is spelled out before Sign runs and
    // must equal the one it builds. The expiry is cut to whole seconds: 90.5 s gives 90.
    in.query = {{"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                {"X-Amz-Credential", cfg_.access_key + "/" + amz.substr(0, 8) + "/" + cfg_.region + "/s3/aws4_request"},
                {"X-Amz-Date", amz},
                {"X-Amz-Expires", std::to_string(expiry.Nanoseconds() / 1000000000)},
                {"X-Amz-SignedHeaders", "host"}};
    Signed s = Sign(cfg_, in);
    // The signature cannot cover itself, so it is appended after the signed parameters.
    return Base() + path + "?" + CanonicalQuery(in.query) + "&X-Amz-Signature=" + s.signature;
  }

 private:
  std::string Base() const { return (cfg_.secure ? "https://" : "http://") + cfg_.endpoint; }
  // Puts the bucket in the path, not the host name: bucket "b" with key "a/c d" gives
  // "/b/a/c%20d", and an empty key gives "/b".
  static std::string Path(const std::string& bucket, const std::string& key) {
    std::string p = "/" + UriEncode(bucket, false);
    if (!key.empty()) p += "/" + UriEncode(key, true);
    return p;
  }
  // Names are in lower case because Sign uses them as they stand. Options left empty send no
  // header.
  static std::vector<std::pair<std::string, std::string>> Headers(const ObjectOptions& o) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!o.content_type.empty()) h.emplace_back("content-type", o.content_type);
    if (!o.content_disposition.empty()) h.emplace_back("content-disposition", o.content_disposition);
    return h;
  }
  static core::Error Check(const Response& r) {
    if (r.status >= 200 && r.status < 300) return {};
    return ParseError(r.status, r.body);
  }

  // Signs the request and sets what the transfers have in common. The payload marker leaves the
  // body out of the signature, so a stream need not be read in advance to hash it.
  void Prepare(Easy& e, const std::string& method, const std::string& bucket, const std::string& key,
               const std::vector<std::pair<std::string, std::string>>& query,
               std::vector<std::pair<std::string, std::string>> headers, core::Time now) {
    std::string path = Path(bucket, key);
    headers.emplace_back("host", cfg_.endpoint);
    headers.emplace_back("x-amz-content-sha256", "UNSIGNED-PAYLOAD");
    headers.emplace_back("x-amz-date", AmzDate(now));
    SignInput in{method, path, query, headers, "UNSIGNED-PAYLOAD", now};
    Signed s = Sign(cfg_, in);
    // The host is signed but not added, as libcurl derives that header from the URL, which is
    // built from the same endpoint.
    for (const auto& [k, v] : headers)
      if (k != "host") e.Header(k + ": " + v);
    e.Header("Authorization: AWS4-HMAC-SHA256 Credential=" + cfg_.access_key + "/" + s.scope +
             ", SignedHeaders=" + s.signed_headers + ", Signature=" + s.signature);
    e.Header("Expect:");  // no 100-continue round trip
    std::string url = Base() + path;
    std::string q = CanonicalQuery(query);
    if (!q.empty()) url += "?" + q;
    curl_easy_setopt(e.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(e.get(), CURLOPT_HTTPHEADER, e.headers());
    curl_easy_setopt(e.get(), CURLOPT_SHARE, GlobalShare().get());
    // Keeps libcurl from using signals for timeouts, which do not suit a process with several
    // threads.
    curl_easy_setopt(e.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.get(), CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // Limits the whole transfer, body included, not just the wait for a reply.
    curl_easy_setopt(e.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(cfg_.timeout.Milliseconds()));
    // GET is libcurl's default, and Do chooses PUT or POST along with the body. Other methods,
    // such as DELETE, are set by name.
    if (method == "HEAD")
      curl_easy_setopt(e.get(), CURLOPT_NOBODY, 1L);
    else if (method != "GET" && method != "PUT" && method != "POST")
      curl_easy_setopt(e.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Runs one request to its end. Success means merely that a reply came: the caller must still
  // look at r.status. A stream takes precedence over small_body, and with neither no body is sent.
  core::Error Do(const std::string& method, const std::string& bucket, const std::string& key,
                 const std::vector<std::pair<std::string, std::string>>& query,
                 const std::vector<std::pair<std::string, std::string>>& headers, const std::string* small_body,
                 io::Reader* stream, int64_t size, Response& r) {
    // Object options carry names users chose (a file's disposition): a line break would split
    // the request head.
    for (const auto& [k, v] : headers)
      if (core::HasLineBreak(k) || core::HasLineBreak(v))
        return core::Errorf("s3: invalid header field value for %q", k);
    Easy e;
    Prepare(e, method, bucket, key, query, headers, core::Now());
    Upload up{stream, size, {}};
    if (stream) {
      curl_easy_setopt(e.get(), CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(e.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
      curl_easy_setopt(e.get(), CURLOPT_READFUNCTION, &ReadBody);
      curl_easy_setopt(e.get(), CURLOPT_READDATA, &up);
    } else if (small_body) {
      if (method == "PUT") {
        // Setting post fields makes libcurl send a POST; this changes the verb and keeps the body.
        curl_easy_setopt(e.get(), CURLOPT_CUSTOMREQUEST, "PUT");
      } else {
        curl_easy_setopt(e.get(), CURLOPT_POST, 1L);
      }
      // libcurl does not copy this data, so small_body must stay unchanged until the transfer
      // returns.
      curl_easy_setopt(e.get(), CURLOPT_POSTFIELDS, small_body->data());
      curl_easy_setopt(e.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(small_body->size()));
    }
    curl_easy_setopt(e.get(), CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(e.get(), CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(e.get(), CURLOPT_HEADERFUNCTION, &CollectHeader);
    curl_easy_setopt(e.get(), CURLOPT_HEADERDATA, &r);
    CURLcode rc = curl_easy_perform(e.get());
    // Checked before rc, which would report just an aborted callback in place of the reader's
    // actual error.
    if (up.err) return up.err;
    // Status 0 and an empty code mark a failure below HTTP, where the store gave no usable reply.
    if (rc != CURLE_OK) return core::MakeError<S3Error>(0, "", curl_easy_strerror(rc));
    curl_easy_getinfo(e.get(), CURLINFO_RESPONSE_CODE, &r.status);
    return {};
  }

  Config cfg_;
};

}  // namespace

// Works byte by byte with upper-case hex, as the signature requires. "a/b c" becomes "a%2Fb%20c",
// or "a/b%20c" with keep_slash, which object keys use so that their slashes stay path separators.
std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Gives the value of the header that Prepare sends, for a request whose time and headers the
// caller fixes.
std::string Authorization(const Config& cfg, const SignInput& in) {
  Signed s = Sign(cfg, in);
  return "AWS4-HMAC-SHA256 Credential=" + cfg.access_key + "/" + s.scope + ", SignedHeaders=" + s.signed_headers +
         ", Signature=" + s.signature;
}

// Empty for errors of another type and also for transfer failures, so an empty result does not
// mean success.
std::string ErrorCode(const core::Error& err) {
  const auto* e = core::errors::As<S3Error>(err);
  return e ? e->code : "";
}

// Checks just that an endpoint is set; wrong credentials or an unreachable host appear at the
// first request.
core::Result<std::unique_ptr<Client>> NewClient(Config cfg) {
  if (cfg.endpoint.empty()) return core::errors::New("s3: no endpoint");
  return std::unique_ptr<Client>(std::make_unique<ClientImpl>(std::move(cfg)));
}

}  // namespace s3
