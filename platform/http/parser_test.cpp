#include "platform/http/parser.h"

#include <gtest/gtest.h>

namespace http::detail {
namespace {

struct Fed {
  ResponseParser::Status last = ResponseParser::Status::kNeedMore;
  std::string body;
  std::string error;
};

// Feeds text in pieces of at most step bytes, keeping what the parser did not take in front
// of the next piece, as a reader of a connection does.
Fed Feed(ResponseParser& p, std::string_view text, size_t step) {
  Fed f;
  std::string pending;
  for (size_t at = 0; at < text.size() || !pending.empty();) {
    size_t k = std::min(step, text.size() - at);
    pending.append(text.substr(at, k));
    at += k;
    size_t used = 0;
    f.last = p.Put(pending, &used, &f.error);
    for (auto piece : p.Body()) f.body.append(piece);
    pending.erase(0, used);
    if (f.last == ResponseParser::Status::kError || f.last == ResponseParser::Status::kHeaderTooLarge || p.Done())
      break;
    if (k == 0 && used == 0) break;
  }
  return f;
}

// A head that arrives in two reads, the reader's buffer moving between them (as a string that
// grows does): the fields must be views into the bytes of the read that ended the head, never
// into the first buffer.
TEST(RequestParserTest, InPlaceFieldsAreViewsIntoTheBytesThatEndedTheHead) {
  RequestParser p(64 << 10);
  p.InPlaceFields();
  for (int round = 0; round < 2; round++) {
    std::string first = "GET /a HTTP/1.1\r\nHost: site.example\r\nX-Long: " + std::string(40, 'v') + "\r\nX-Cut: ";
    size_t used = 0;
    std::string why;
    EXPECT_EQ(p.Put(first, &used, &why), RequestParser::Status::kNeedMore);
    EXPECT_EQ(used, 0u);
    std::string second = first + "tail\r\n\r\n";
    first.assign(first.size(), 'x');  // the first buffer's bytes are gone
    ASSERT_EQ(p.Put(second, &used, &why), RequestParser::Status::kOk) << why;
    ASSERT_TRUE(p.HeaderDone());
    EXPECT_EQ(used, second.size());
    const auto& fields = p.Head().fields;
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].first, "Host");
    EXPECT_EQ(fields[0].second, "site.example");
    EXPECT_EQ(fields[1].second, std::string(40, 'v'));
    EXPECT_EQ(fields[2].first, "X-Cut");
    EXPECT_EQ(fields[2].second, "tail");
    for (const auto& [k, v] : fields) {
      EXPECT_GE(k.data(), second.data());
      EXPECT_LE(v.data() + v.size(), second.data() + second.size());
    }
    EXPECT_TRUE(p.Head().header.empty());
    EXPECT_EQ(p.Head().target, "/a");
    p.Reset();  // in place still, for the next head
  }
}

// In place, a head the parser refuses is refused as it is otherwise (once it has ended), and
// one it takes is taken.
TEST(RequestParserTest, InPlaceFieldsJudgeHeadsAsTheParserDoes) {
  for (std::string_view head :
       {"GET / HTTP/1.1\nHost: a\n\n", "GET / HTTP/1.1\r\nBad Name: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\n\r\n",
        "\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n"}) {
    RequestParser plain(64 << 10), in_place(64 << 10);
    in_place.InPlaceFields();
    size_t used = 0, used_in_place = 0;
    std::string why;
    auto want = plain.Put(head, &used, &why);
    auto got = in_place.Put(head, &used_in_place, &why);
    EXPECT_EQ(got, want) << head;
    EXPECT_EQ(in_place.HeaderDone(), plain.HeaderDone()) << head;
    if (plain.HeaderDone()) {
      EXPECT_EQ(in_place.Head().fields.size(), plain.Head().header.size()) << head;
    }
  }
  RequestParser p(64);
  p.InPlaceFields();
  size_t used = 0;
  std::string why;
  std::string big = "GET / HTTP/1.1\r\nX: " + std::string(100, 'a');
  EXPECT_EQ(p.Put(big, &used, &why), RequestParser::Status::kHeaderTooLarge);
}

// A folded value is joined by the parser in a room of its own, not in the caller's bytes: in
// place it must still read as it does in a Header, however many fields are folded.
TEST(RequestParserTest, InPlaceFoldedValuesReadAsInAHeader) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-One: first\r\n part\r\nX-Two: second\r\n\tbit\r\n\r\n";
  RequestParser plain(64 << 10), in_place(64 << 10);
  in_place.InPlaceFields();
  size_t used = 0;
  std::string why;
  ASSERT_EQ(plain.Put(head, &used, &why), RequestParser::Status::kOk) << why;
  ASSERT_EQ(in_place.Put(head, &used, &why), RequestParser::Status::kOk) << why;
  const auto& fields = in_place.Head().fields;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[1].first, "X-One");
  EXPECT_EQ(fields[1].second, plain.Head().header.Get("X-One"));
  EXPECT_EQ(fields[2].first, "X-Two");
  EXPECT_EQ(fields[2].second, plain.Head().header.Get("X-Two"));
}

TEST(ResponseParserTest, InPlaceFoldedValuesReadAsInAHeader) {
  std::string head = "HTTP/1.1 200 OK\r\nX-One: first\r\n part\r\nX-Two: second\r\n\tbit\r\nContent-Length: 0\r\n\r\n";
  ResponseParser plain(64 << 10), in_place(64 << 10);
  in_place.InPlaceFields();
  size_t used = 0;
  std::string why;
  ASSERT_EQ(plain.Put(head, &used, &why), ResponseParser::Status::kOk) << why;
  ASSERT_EQ(in_place.Put(head, &used, &why), ResponseParser::Status::kOk) << why;
  const auto& fields = in_place.Head().fields;
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].second, plain.Head().header.Get("X-One"));
  EXPECT_EQ(fields[1].second, plain.Head().header.Get("X-Two"));
}

TEST(ResponseParserTest, FramingsWholeAndInPieces) {
  struct Case {
    const char* name;
    std::string text;
    std::string body;
    bool done;  // before the end of the connection
    bool eof_ok;
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", true, true},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n", "abcde", true,
       true},
      {"to the end", "HTTP/1.0 200 OK\r\n\r\nall of it", "all of it", false, true},
      {"cut mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", "half", false, false},
      {"cut mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "ab", false, false},
      {"cut before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", "ab", false,
       false},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", true, true},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, c.text.size()}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(step));
      ResponseParser p(8192);
      Fed f = Feed(p, c.text, step);
      ASSERT_NE(f.last, ResponseParser::Status::kError) << f.error;
      EXPECT_TRUE(p.HeaderDone());
      EXPECT_EQ(f.body, c.body);
      EXPECT_EQ(p.Done(), c.done);
      if (!c.done) {
        EXPECT_EQ(p.PutEOF(), c.eof_ok);
      }
    }
  }
}

TEST(ResponseParserTest, HeadReadsFramingAndKeepAlive) {
  ResponseParser p(8192);
  Fed f = Feed(p, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\nWWW-Authenticate: Basic\r\n\r\nno!", 4096);
  EXPECT_TRUE(p.Done());
  EXPECT_EQ(p.Head().status, 401);
  EXPECT_EQ(p.Head().reason, "Unauthorized");
  EXPECT_EQ(p.Head().header.Get("Www-Authenticate"), "Basic");
  EXPECT_TRUE(p.Head().has_length);
  EXPECT_EQ(p.Head().length, 3u);
  EXPECT_TRUE(p.Head().keep_alive);
  EXPECT_FALSE(p.Head().to_eof);

  ResponseParser q(8192);
  Feed(q, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 4096);
  EXPECT_FALSE(q.Head().keep_alive);
  EXPECT_TRUE(q.Head().to_eof);
}

TEST(ResponseParserTest, ReplyToHeadHasNoBody) {
  ResponseParser p(8192);
  p.SkipBody();
  Feed(p, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 4096);
  EXPECT_TRUE(p.Done());
}

TEST(ResponseParserTest, InterimReplyEndsOnItsOwn) {
  ResponseParser p(8192);
  size_t used = 0;
  std::string err;
  std::string text = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  p.Put(text, &used, &err);
  EXPECT_TRUE(p.Done());
  EXPECT_EQ(p.Head().status, 100);
  EXPECT_EQ(used, std::string_view("HTTP/1.1 100 Continue\r\n\r\n").size());
}

TEST(ResponseParserTest, RefusesBadHeadsAndHugeOnes) {
  for (std::string bad : {"HTTP/9 200 OK\r\n\r\n", "HTTP/1.1 2x0 OK\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"}) {
    ResponseParser p(8192);
    EXPECT_EQ(Feed(p, bad, 4096).last, ResponseParser::Status::kError) << bad;
  }
  ResponseParser p(64);
  EXPECT_EQ(Feed(p, "HTTP/1.1 200 OK\r\nX: " + std::string(100, 'a') + "\r\n\r\n", 4096).last,
            ResponseParser::Status::kHeaderTooLarge);
}

}  // namespace
}  // namespace http::detail

namespace http::detail {
namespace {

// Where each parser stops when its peer sends one endless piece of framing: the bytes fed
// and kept (as a reader keeps what was not taken) until the parser refused them, or 0 when
// it never did within feed bytes.
template <class Parser>
size_t RefusedAfter(Parser& p, std::string_view start, char filler, size_t feed, std::string* why) {
  std::string pending(start);
  size_t fed = start.size();
  const std::string piece(1024, filler);
  for (;;) {
    size_t used = 0;
    auto st = p.Put(pending, &used, why);
    if (st == Parser::Status::kError) return fed;
    if constexpr (std::is_same_v<Parser, RequestParser>) {
      if (st == Parser::Status::kBufferFull) return 0;
    }
    pending.erase(0, used);
    if (fed >= feed) return 0;
    pending += piece;
    fed += piece.size();
  }
}

TEST(ChunkBoundsTest, EndlessLinesAndTrailersAreRefusedSoon) {
  struct Case {
    const char* name;
    std::string body_start;  // after the head
    char filler;
    const char* why;
  };
  const Case cases[] = {
      {"chunk size", "1", '0', "chunk line too long"},
      {"chunk extension", "1;", 'a', "chunk line too long"},
      {"extension of a later chunk", "1\r\nx\r\n2;name=", 'v', "chunk line too long"},
      {"last chunk's extension", "0;", 'a', "chunk line too long"},
      {"one endless trailer", "0\r\nX-T: ", 'v', "trailer too large"},
  };
  constexpr size_t kHeaderLimit = 16 << 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    RequestParser rq(kHeaderLimit);
    char body[64];
    rq.SetBodyBuffer(body, sizeof body);
    size_t at = RefusedAfter(rq, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 'x', 0, &why);
    ASSERT_EQ(at, 0u) << why;  // the head alone is fine
    ASSERT_TRUE(rq.HeaderDone());
    at = RefusedAfter(rq, c.body_start, c.filler, 8 << 20, &why);
    ASSERT_GT(at, 0u) << "8 MiB went in unrefused";
    EXPECT_LE(at, kHeaderLimit + 2048);
    EXPECT_EQ(why, c.why);
    EXPECT_TRUE(rq.BadFraming());

    ResponseParser rs(kHeaderLimit);
    at = RefusedAfter(rs, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body_start, c.filler, 8 << 20, &why);
    ASSERT_GT(at, 0u) << "8 MiB went in unrefused";
    EXPECT_LE(at, kHeaderLimit + 2048 + 64);
    EXPECT_EQ(why, c.why);
  }
}

TEST(ChunkBoundsTest, LinesAndTrailersWithinBoundsPass) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  };
  // The line's 4 KiB count the size, the extensions and not the CRLF.
  std::string ext_ok = ";" + std::string(kMaxChunkLine - 2, 'e');  // "3" + ext: 4096
  std::string ext_long = ";" + std::string(kMaxChunkLine - 1, 'e');
  std::string fields_ok, fields_long;
  for (int i = 0; i < 30; i++) fields_ok += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  for (int i = 0; i < 200; i++) fields_long += "X-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  const Case cases[] = {
      {"longest line", "3" + ext_ok + "\r\nabc\r\n0\r\n\r\n", true},
      {"a byte longer, whole in one piece", "3" + ext_long + "\r\nabc\r\n0\r\n\r\n", false},
      {"a later chunk's line too long", "1\r\na\r\n3" + ext_long + "\r\nabc\r\n0\r\n\r\n", false},
      {"trailer within the head's limit", "1\r\na\r\n0\r\n" + fields_ok + "\r\n", true},
      {"many trailer fields past it, whole", "1\r\na\r\n0\r\n" + fields_long + "\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body;
    for (size_t step : {size_t{1000}, text.size()}) {
      ResponseParser p(8192);
      Fed f = Feed(p, text, step);
      EXPECT_EQ(f.last != ResponseParser::Status::kError, c.ok) << f.error;
      EXPECT_EQ(p.Done(), c.ok);
      if (c.ok) {
        EXPECT_EQ(f.body.size(), c.body[0] == '3' ? 3u : 1u);
      }
    }
  }
}

}  // namespace
}  // namespace http::detail

namespace http::detail {
namespace {

// A reply whose body breaks its bounds in the data that also brought the head: the head is
// still the caller's first (so it can start the reply), the refusal comes with the next Put.
TEST(ChunkBoundsTest, TheHeadComesBeforeTheBodysFault) {
  std::string text = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(2 * kMaxChunkLine, 'e');
  ResponseParser p(8192);
  size_t used = 0;
  std::string why;
  EXPECT_EQ(p.Put(text, &used, &why), ResponseParser::Status::kOk);
  ASSERT_TRUE(p.HeaderDone());
  EXPECT_EQ(p.Head().status, 200);
  EXPECT_EQ(p.Put(std::string_view(text).substr(used), &used, &why), ResponseParser::Status::kError);
  EXPECT_EQ(why, "chunk line too long");
}

}  // namespace
}  // namespace http::detail
