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
