#pragma once
// The request-head and body parser (kept apart so only one file sees Beast).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/header.h"

namespace http::detail {

// A chunk-size line, extensions included, may be this long; trailers may be as large as the
// head. Past either the body is refused, whatever the rest of it would have been: a peer
// sending one endless line would otherwise make its reader buffer it all.
inline constexpr size_t kMaxChunkLine = 4096;

struct ParsedHead {
  std::string method;
  std::string target;
  int version = 11;  // 10 or 11
  // With RequestParser's hosts_apart, the head's Host fields, apart from the others (every
  // request has one, and the server takes it out of the header anyway): how many came, and the
  // first one's value. Without it they are in the header, as every other field.
  int hosts = 0;
  std::string host;
  Header header;
  bool keep_alive = true;
  bool chunked = false;
  bool has_length = false;
  uint64_t length = 0;
  // With InPlaceFields, the head's fields as they came (header stays empty, Host among
  // them): views into the data of the Put that ended the head, valid while the caller keeps
  // those bytes where they are (a folded value into the parser's room, until Reset).
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

class RequestParser {
 public:
  enum class Status { kOk, kNeedMore, kBufferFull, kHeaderTooLarge, kError };
  explicit RequestParser(size_t header_limit, bool hosts_apart = false);
  ~RequestParser();
  // Ready for the next request's head, as a new parser is, in the memory of this one.
  void Reset();
  // The head's fields go to Head().fields in place, not to Head().header. The head is parsed
  // only once all of it is in one Put's data: until then Put answers kNeedMore with nothing
  // used, and the caller gives the same bytes again with more after them. Kept across Reset.
  void InPlaceFields();

  // Feeds bytes; *used is how many were consumed. Stops at the end of the head and
  // then after body bytes went to the body buffer. A chunk-size line or trailer over its
  // bound is kError (BadFraming() then tells it from other errors).
  Status Put(std::string_view data, size_t* used, std::string* error);
  // The body broke its chunked framing (bad or over-long chunk lines, a huge trailer).
  bool BadFraming() const;
  bool HeaderDone() const;
  bool Done() const;
  const ParsedHead& Head() const;
  ParsedHead& Head();
  // Where body bytes go.
  void SetBodyBuffer(char* p, size_t n);
  size_t BodyWritten() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t header_limit_;
  bool hosts_apart_;
  bool in_place_ = false;
  // In place: how much of the head's bytes were looked through for its end already.
  size_t scanned_ = 0;
};

struct ParsedStatus {
  int version = 11;  // 10 or 11
  int status = 0;
  std::string reason;
  Header header;
  bool keep_alive = true;
  bool chunked = false;
  bool has_length = false;
  uint64_t length = 0;
  // The body runs to the end of the connection (no length, not chunked).
  bool to_eof = false;
  // With InPlaceFields, the head's fields as they came (header stays empty): views into the
  // data of the Put that ended the head, valid while the caller keeps those bytes (a folded
  // value into the parser's room, until Reset).
  std::vector<std::pair<std::string_view, std::string_view>> fields;
};

// The reply parser for code that relays a reply as it arrives: it never holds the body.
// The body pieces of one Put are views into the data given to it (chunk framing taken
// off), so a caller forwards them before it reuses that buffer.
class ResponseParser {
 public:
  enum class Status { kOk, kNeedMore, kHeaderTooLarge, kError };
  explicit ResponseParser(size_t header_limit);
  ~ResponseParser();
  // As newly made, with the same limit, for the next reply.
  void Reset();

  // The reply to a HEAD request has no body whatever its head says.
  void SkipBody();
  // The head's fields go to Head().fields in place, not to Head().header; trailers are
  // checked against their bound and dropped. Kept across Reset.
  void InPlaceFields();
  // Feeds bytes; *used is how many were consumed. The whole head must be in one call's
  // data (kNeedMore with nothing used until it is); body bytes then go to Body(). A
  // chunk-size line or trailer over its bound (the header limit for trailers) is kError.
  Status Put(std::string_view data, size_t* used, std::string* error);
  // The connection ended: a body that runs to the end is complete, anything else was cut
  // off (false).
  bool PutEOF();
  bool HeaderDone() const;
  // The whole reply arrived (after a 1xx head: that interim reply).
  bool Done() const;
  const ParsedStatus& Head() const;
  ParsedStatus& Head();
  // The body pieces the last Put consumed.
  const std::vector<std::string_view>& Body() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http::detail
