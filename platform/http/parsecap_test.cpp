// What parsing a request's body builds is taken of one cap per request as it is made: bodies
// of cheap pieces (empty pairs, empty parts, head lines without values) are refused before
// what they would build is whole.
#include <gtest/gtest.h>

#include "platform/http/multipart.h"
#include "platform/http/request.h"

namespace {

std::string Repeat(std::string_view piece, int64_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (int64_t i = 0; i < n; i++) out += piece;
  return out;
}

http::Request Post(std::string content_type, std::string body) {
  auto r = http::Request::New("POST", "http://x/f", std::move(body));
  EXPECT_TRUE(r.ok());
  r->header.Set("Content-Type", std::move(content_type));
  return std::move(*r);
}

constexpr int64_t kCap = http::ParseCap::kDefaultLimit;

// A delimiter and a part's head: its disposition line, the given lines (each ending in a line
// break) and the empty line.
std::string Part(std::string_view head_lines) {
  return "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n" + std::string(head_lines) + "\r\n";
}

TEST(ParseCap, FormsAndMultipartBodiesStopAtTheRequestsCap) {
  struct Case {
    const char* name;
    std::string type, body;
    bool refused;
    size_t values;  // of "a" when not refused
  };
  const std::string form = "application/x-www-form-urlencoded", multi = "multipart/form-data; boundary=B";
  // A part costs one piece and each of its head lines one more.
  Case cases[] = {
      {"pairs at the cap", form, Repeat("a=&", kCap), false, size_t(kCap)},
      {"pairs past the cap", form, Repeat("a=&", kCap + 1), true, 0},
      {"empty pieces cost nothing", form, Repeat("&", 3 * kCap) + "a=1", false, 1},
      {"parts at the cap", multi, Repeat(Part("") + "\r\n", kCap / 2) + "--B--\r\n", false,
       size_t(kCap / 2)},
      {"parts past the cap", multi, Repeat(Part("") + "\r\n", kCap / 2 + 1) + "--B--\r\n", true, 0},
      {"head lines past the cap", multi, Part(Repeat("X:\r\n", kCap)) + "v\r\n--B--\r\n", true, 0},
  };
  for (auto& c : cases) {
    http::Request r = Post(c.type, c.body);
    core::Error err = r.ParseForm();
    if (c.refused) {
      EXPECT_TRUE(core::errors::Is(err, http::ErrTooManyParts)) << c.name << ": " << (err ? err.Message() : "none");
      // Nothing of the refused body is kept.
      EXPECT_TRUE(r.post_form.empty()) << c.name;
      EXPECT_FALSE(r.multipart_form.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    const auto* vs = r.post_form.Find("a");
    ASSERT_NE(vs, nullptr) << c.name;
    EXPECT_EQ(vs->size(), c.values) << c.name;
    EXPECT_GE(r.parse_cap.Left(), 0) << c.name;
  }
}

// The cap is the request's: what one parser took, another cannot take again.
TEST(ParseCap, OneCapForEveryParserOfTheRequest) {
  http::Request r = Post("application/x-www-form-urlencoded", Repeat("a=1&", 100));
  ASSERT_FALSE(r.ParseForm());
  EXPECT_EQ(r.parse_cap.Left(), kCap - 100);
  EXPECT_FALSE(r.parse_cap.Take(kCap - 99));
  EXPECT_EQ(r.parse_cap.Left(), kCap - 100) << "a refused take takes nothing";
  EXPECT_TRUE(r.parse_cap.Take(kCap - 100));
  EXPECT_FALSE(r.parse_cap.Take());
}

// A part reader without the request's cap (a body read part by part) holds each head to
// its own bound.
TEST(ParseCap, AStreamedPartsHeadHasItsOwnBound) {
  const int64_t bound = http::MultipartReader::kMaxPartHeaderLines;
  for (int64_t extra : {int64_t{0}, int64_t{1}}) {
    // The disposition line is one of the head's lines.
    std::string body = Part(Repeat("X: 1\r\n", bound - 1 + extra)) + "v\r\n--B--\r\n";
    io::StringReader in(body);
    http::MultipartReader mr(in, "B");
    auto p = mr.NextPart();
    if (extra == 0) {
      ASSERT_TRUE(p.ok()) << p.error().Message();
      ASSERT_TRUE(p->has_value());
      EXPECT_EQ((*p)->form_name, "a");
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_TRUE(core::errors::Is(p.error(), http::ErrTooManyParts)) << p.error().Message();
    }
  }
}

}  // namespace
