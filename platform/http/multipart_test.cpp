/*
 * Feeds one fixed multipart body to the form parser, directly and through an engine route. The
 * direct test parses it whole and byte by byte, expecting the same form, then checks a size limit
 * and a truncated body. The route test posts it over a real connection.
 */
#include "platform/http/multipart.h"

#include "platform/http/engine.h"
#include "platform/http/testutil_test.h"

namespace {

// A reader that hands out one byte at a time, to cross every buffer edge.
class Trickle : public io::Reader {
 public:
  explicit Trickle(std::string s) : s_(std::move(s)) {}
  core::Result<size_t> Read(char* p, size_t n) override {
    // Zero bytes means the end here, which makes the parser fail if it still needs more.
    if (off_ == s_.size() || n == 0) return size_t{0};
    *p = s_[off_++];
    return size_t{1};
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// The file's content holds the delimiter's text followed by other characters, so it must stay
// content.
const std::string kBody =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"count\"\r\n\r\n"
    "12\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "line1\r\n--XyZnot-a-boundary\r\nline2\r\n"
    "--XyZ--\r\n";

}  // namespace

TEST(Multipart, ReadsFieldsAndFilesAcrossBufferEdges) {
  EXPECT_EQ(*http::MultipartBoundary("multipart/form-data; boundary=\"XyZ\""), "XyZ");
  EXPECT_FALSE(http::MultipartBoundary("text/plain; boundary=x"));
  for (bool trickle : {false, true}) {
    std::unique_ptr<io::Reader> r;
    if (trickle)
      r = std::make_unique<Trickle>(kBody);
    else
      r = std::make_unique<io::StringReader>(kBody);
    auto form = http::ReadMultipartForm(*r, "XyZ", 1 << 20);
    ASSERT_TRUE(form.ok()) << form.error().Message();
    EXPECT_EQ(form->value["count"], std::vector<std::string>{"12"});
    ASSERT_EQ(form->file["file"].size(), 1u);
    EXPECT_EQ(form->file["file"][0].filename, "a.txt");
    EXPECT_EQ(form->file["file"][0].header.Get("Content-Type"), "text/plain");
    EXPECT_EQ(form->file["file"][0].content, "line1\r\n--XyZnot-a-boundary\r\nline2");
  }
  io::StringReader big(kBody);
  // The limit counts content over all parts: 2 bytes of "12" plus the file's 33 pass 10.
  EXPECT_EQ(http::ReadMultipartForm(big, "XyZ", 10).error(), http::ErrMessageTooLarge);
  // 120 bytes end inside the file part's Content-Disposition line, so its head never completes.
  io::StringReader cut(kBody.substr(0, 120));
  EXPECT_FALSE(http::ReadMultipartForm(cut, "XyZ", 1 << 20).ok());
}

TEST(Multipart, EngineFormReadersSeeMultipartFields) {
  auto e = std::make_shared<http::Engine>();
  e->POST("/up", {[](http::Context& c) {
            auto f = c.Request().FormFile("file");
            auto count = c.PostForm("count");
            ASSERT_TRUE(count.ok()) << count.error().Message();
            c.String(200, *count + "|" + (f.ok() ? (*f)->filename + ":" + std::to_string((*f)->Size()) : "none"));
          }});
  httptest::Server s(e);
  http::Client client;
  auto req = http::Request::New("POST", s.URL() + "/up", kBody);
  req->header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp.ok());
  // 33 is 5 + 2 + 19 + 2 + 5: three lines and the two line breaks between them; the break before
  // the closing delimiter is not counted.
  EXPECT_EQ(http_testutil::Body(**resp), "12|a.txt:33");
}
