/*
 * Checks the signing code offline and the client against a running S3 server. The signing test
 * feeds the same requests to Authorization and to an external script, then compares the two
 * outputs as text, so every input has to be described identically on both sides. The Store tests
 * take their endpoint and keys from the environment and work in a bucket that SetUp creates for
 * each test. A core::Error converts to true on failure, which is why success is written as
 * ASSERT_FALSE.
 */
#include "platform/s3/s3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace s3 {
namespace {

std::string Env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// Passes the JSON through a temporary file, because popen opens the pipe in one direction only and
// here it carries the script's output. The result is empty if the script prints nothing, which the
// caller checks.
std::string RunOracle(const std::string& input) {
  std::string path = Env("TC_SOURCE_DIR") + "/testing/s3/sigv4_oracle.py";
  std::string tmp = "/tmp/sigv4-" + core::NewUUID() + ".json";
  FILE* f = std::fopen(tmp.c_str(), "w");
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  std::string python = Env("TC_S3_PYTHON").empty() ? "python3" : Env("TC_S3_PYTHON");
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen((python + " " + path + " < " + tmp).c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  // The read loop has reached end of output by now, so the script no longer needs its input file.
  std::remove(tmp.c_str());
  return out;
}

TEST(Sign, MatchesAnIndependentSigner) {
  Config cfg{"127.0.0.1:9000", false, "AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "eu-west-1"};
  // This instant must equal the literal 20261221T103005Z used in the x-amz-date header and in the
  // JSON below; changing one alone makes the signatures differ.
  core::Time t = core::Time::Date(2026, 12, 21, 10, 30, 5);
  struct Case {
    std::string method, path, url;
    // The second case lists uploadId before partNumber while its url has them the other way round,
    // so it passes only if signing sorts the query. Its raw value a/b= must also be encoded to
    // a%2Fb%3D.
    std::vector<std::pair<std::string, std::string>> query, extra;
  } cases[] = {
      {"PUT",
       "/bucket/3f/2a/9c/key%20with%20space",
       "http://127.0.0.1:9000/bucket/3f/2a/9c/key%20with%20space",
       {},
       {{"content-type", "image/jpeg"}, {"content-disposition", "inline; filename=\"r\xc3\xa9port.zip\""}}},
      {"PUT",
       "/bucket/k",
       "http://127.0.0.1:9000/bucket/k?partNumber=2&uploadId=a%2Fb%3D",
       {{"uploadId", "a/b="}, {"partNumber", "2"}},
       {}},
      {"POST", "/bucket/k", "http://127.0.0.1:9000/bucket/k?uploads=", {{"uploads", ""}}, {}},
  };
  std::string input = "[";
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    SignInput in{
        c.method,
        c.path,
        c.query,
        {{"host", cfg.endpoint}, {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"}, {"x-amz-date", "20261221T103005Z"}},
        "UNSIGNED-PAYLOAD",
        t};
    std::string hdrs = "{";
    for (const auto& [k, v] : c.extra) {
      // Extra headers land after the x-amz ones, out of alphabetical order, so the signer has to
      // sort them itself.
      in.headers.emplace_back(k, v);
      hdrs += (hdrs.size() > 1 ? "," : "") + core::Quote(k) + ":" + core::Quote(v);
    }
    hdrs += "}";
    ours.push_back(Authorization(cfg, in));
    // The headers go in with %s since hdrs is already a JSON object; %q would turn it into a
    // quoted string.
    input += (input.size() > 1 ? "," : "") +
             core::Sprintf(
                 R"({"method":%q,"url":%q,"headers":%s,"time":"20261221T103005Z","access":%q,"secret":%q,"region":%q})",
                 c.method, c.url, hdrs, cfg.access_key, cfg.secret_key, cfg.region);
  }
  input += "]";
  std::string want = RunOracle(input);
  ASSERT_FALSE(want.empty()) << "the botocore oracle printed nothing";
  std::string got;
  // The script is expected to print one header value per line, in the order of the cases.
  for (const auto& o : ours) got += o + "\n";
  EXPECT_EQ(got, want);
}

TEST(UriEncode, Components) {
  EXPECT_EQ(UriEncode("a b/c~d", true), "a%20b/c~d");
  EXPECT_EQ(UriEncode("a b/c", false), "a%20b%2Fc");
  // Encoding works on UTF-8 bytes, not characters: one accented letter becomes two escapes, with
  // upper-case hex digits.
  EXPECT_EQ(UriEncode("\xc3\xa9", false), "%C3%A9");
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Env("TC_S3_ENDPOINT").empty()) << "no S3 server: start it with scripts/services start";
    Config cfg{Env("TC_S3_ENDPOINT"), false, Env("TC_S3_ACCESS_KEY"), Env("TC_S3_SECRET_KEY"), "us-east-1"};
    client_ = std::move(*NewClient(cfg));
    // A random name of nine characters, starting with a letter, keeps tests and repeated runs from
    // meeting each other's objects.
    bucket_ = "b" + core::NewUUID().substr(0, 8);
    ASSERT_FALSE(client_->MakeBucket(bucket_));
  }
  std::unique_ptr<Client> client_;
  std::string bucket_;
};

TEST_F(Store, BucketOwnedTwice) {
  // Stores answer either success or "BucketAlreadyOwnedByYou"; both mean ours.
  core::Error again = client_->MakeBucket(bucket_);
  if (again) {
    EXPECT_EQ(ErrorCode(again), "BucketAlreadyOwnedByYou");
  }
}

TEST_F(Store, StreamedRoundTrip) {
  std::string data(7 * 1024 * 1024 + 13, '\0');
  // The pattern repeats every 251 bytes (0, 131, 11, ...). As 251 is prime, it doesn't line up
  // with power-of-two buffers, so a lost, doubled or swapped block changes the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  io::ViewReader in(data);
  ASSERT_FALSE(client_->PutObject(bucket_, "01/23/45/obj", in, static_cast<int64_t>(data.size()),
                                  {"application/zip", "inline; filename=\"report.zip\""}));
  auto r = client_->GetObject(bucket_, "01/23/45/obj");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto back = io::ReadAll(**r);
  ASSERT_TRUE(back.ok());
  // Comparing to a bool keeps a failure from printing two strings of 7 MiB.
  EXPECT_EQ(*back == data, true);
}

TEST_F(Store, ShortBodyIsRefused) {
  io::ViewReader in("abc");
  // Three bytes are supplied where ten are declared.
  core::Error e = client_->PutObject(bucket_, "short", in, 10, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "body ended before its declared size");
}

// Dispositions carry names users chose: one with a line break is refused, and no object
// comes of it.
TEST_F(Store, ALineBreakInAnOptionIsRefused) {
  // The three cases are a CRLF in the disposition, a lone LF in the content type, and a NUL. The
  // last needs the explicit length 7, or the string would end before the NUL.
  for (const ObjectOptions& o :
       {ObjectOptions{"text/plain", "inline; filename=\"a\r\nx-amz-acl: public-read\""},
        ObjectOptions{"text/plain\nX: y", ""}, ObjectOptions{"text/plain", std::string("inline\0", 7)}}) {
    io::ViewReader in("abc");
    core::Error e = client_->PutObject(bucket_, "crlf", in, 3, o);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Message().find("invalid header field value"), std::string::npos) << e.Message();
    auto started = client_->NewMultipartUpload(bucket_, "crlf-multi", o);
    EXPECT_FALSE(started.ok());
  }
  auto r = client_->GetObject(bucket_, "crlf");
  // GetObject may succeed and fail only at the first Read, so the object counts as absent if
  // either step fails.
  EXPECT_FALSE(r.ok() && io::ReadAll(**r).ok());
}

TEST_F(Store, MissingObjectAndRemoval) {
  auto r = client_->GetObject(bucket_, "nope");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), "NoSuchKey");
  // Removing a key that doesn't exist counts as success, so removal can be repeated.
  EXPECT_FALSE(client_->RemoveObject(bucket_, "nope"));
}

TEST_F(Store, Multipart) {
  auto id = client_->NewMultipartUpload(bucket_, "mp", {"video/mp4", "inline; filename=\"\""});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // S3 requires at least 5 MiB for each part but the last, so the first part has exactly that size
  // and the second may be 4 bytes.
  std::string p1(5 * 1024 * 1024, 'a'), p2 = "tail";
  io::ViewReader r2(p2), r1(p1);
  // Part 2 is sent before part 1 to show that the part number, not the upload order, decides the
  // place in the object.
  auto e2 = client_->PutObjectPart(bucket_, "mp", *id, 2, r2, static_cast<int64_t>(p2.size()));
  auto e1 = client_->PutObjectPart(bucket_, "mp", *id, 1, r1, static_cast<int64_t>(p1.size()));
  ASSERT_TRUE(e1.ok() && e2.ok());
  EXPECT_FALSE(e1->empty());
  // The list must be in ascending part number, whatever the upload order was.
  ASSERT_FALSE(client_->CompleteMultipartUpload(bucket_, "mp", *id, {{1, *e1}, {2, *e2}}));
  auto got = io::ReadAll(**client_->GetObject(bucket_, "mp"));
  EXPECT_EQ(got->size(), p1.size() + p2.size());
  core::Error gone = client_->AbortMultipartUpload(bucket_, "mp", "unknown-upload");
  ASSERT_TRUE(gone);
  EXPECT_EQ(ErrorCode(gone), "NoSuchUpload");
}

TEST_F(Store, Presigned) {
  io::ViewReader in("hello");
  ASSERT_FALSE(client_->PutObject(bucket_, "p/q", in, 5, {}));
  auto url = client_->PresignedGetObject(bucket_, "p/q", 900 * core::Second);
  ASSERT_TRUE(url.ok());
  EXPECT_NE(url->find("X-Amz-Expires=900"), std::string::npos);
  // The address is quoted for the shell because its query contains &. With -f curl prints no error
  // page, so a rejected signature leaves the output empty and the comparison fails.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(("curl -sf '" + *url + "'").c_str(), "r"), pclose);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf, p.get());
  EXPECT_EQ(std::string(buf, n), "hello");
}

}  // namespace
}  // namespace s3
