#pragma once
// Header maps with Go's canonical keys ("content-type" -> "Content-Type"); names
// sort, so dumps come out in name order.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

std::string CanonicalHeaderKey(std::string_view key);
// The same, appended to out: a head written in one pass needs no string per key.
void AppendCanonicalHeaderKey(std::string& out, std::string_view key);

class Header;
// A key's values joined with ", " ("" when absent), as one field would carry them.
std::string JoinedValues(const Header& h, std::string_view key);

// Fields dropped or left with a header go to the thread's own store, their name's and first
// value's room kept: the next head the thread parses or writes takes them back, so a head of
// a few fields costs no allocation once the store has them.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;
  Header() = default;
  Header(const Header&) = default;
  Header(Header&& o) = default;
  Header& operator=(const Header& o) {
    if (this != &o) {
      Recycle();
      m_ = o.m_;
    }
    return *this;
  }
  Header& operator=(Header&& o) noexcept {
    if (this != &o) {
      Recycle();
      m_ = std::move(o.m_);
    }
    return *this;
  }
  ~Header() { Recycle(); }
  // The first value, "" when absent.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Has(std::string_view key) const { return Values(key) != nullptr; }
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  // The same with the value copied in, into a kept field's room where the store has one.
  void AddCopy(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  // Empty, its fields gone to the store.
  void Clear() { Recycle(); }
  // Entries under a key taken as is (not canonicalised), as a raw map write would.
  void SetRaw(std::string key, std::vector<std::string> values) { m_[std::move(key)] = std::move(values); }
  const Map& map() const { return m_; }
  Map& map() { return m_; }
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }

 private:
  void Recycle() noexcept;
  void Insert(Map::iterator at, const std::string& canonical, std::string value);
  Map m_;
};

// The reason phrase of a status ("Not Found"), "" for codes without one.
std::string_view StatusText(int code);

// Go's DetectContentType over the first bytes of a body (a practical subset).
std::string DetectContentType(std::string_view data);
// The same, as a view of a constant: nothing is allocated for it.
std::string_view DetectContentTypeView(std::string_view data);

// HTTP status codes the code base names.
enum Status : int {
  StatusContinue = 100,
  StatusSwitchingProtocols = 101,
  StatusOK = 200,
  StatusCreated = 201,
  StatusAccepted = 202,
  StatusNoContent = 204,
  StatusPartialContent = 206,
  StatusMovedPermanently = 301,
  StatusFound = 302,
  StatusSeeOther = 303,
  StatusNotModified = 304,
  StatusTemporaryRedirect = 307,
  StatusPermanentRedirect = 308,
  StatusBadRequest = 400,
  StatusUnauthorized = 401,
  StatusPaymentRequired = 402,
  StatusForbidden = 403,
  StatusNotFound = 404,
  StatusMethodNotAllowed = 405,
  StatusNotAcceptable = 406,
  StatusRequestTimeout = 408,
  StatusConflict = 409,
  StatusGone = 410,
  StatusLengthRequired = 411,
  StatusPreconditionFailed = 412,
  StatusRequestEntityTooLarge = 413,
  StatusUnsupportedMediaType = 415,
  StatusExpectationFailed = 417,
  StatusUnprocessableEntity = 422,
  StatusLocked = 423,
  StatusTooManyRequests = 429,
  StatusRequestHeaderFieldsTooLarge = 431,
  StatusInternalServerError = 500,
  StatusNotImplemented = 501,
  StatusBadGateway = 502,
  StatusServiceUnavailable = 503,
  StatusGatewayTimeout = 504,
};

}  // namespace http
