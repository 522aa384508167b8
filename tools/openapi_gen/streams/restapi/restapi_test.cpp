// The generated server side of byte streams: a body handed on unread, a reply copied piece by
// piece with its declared headers, date-time parameters, operations without body types, the
// media rules an API may choose, and one source per operation group.
#include <gtest/gtest.h>

#include <map>

#include "platform/http/request.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "tools/openapi_gen/streams/restapi/operations.h"

namespace tools::openapi_gen::streams::restapi {
namespace {

// A stream that hands out its bytes in pieces and counts what was asked of it.
class Source : public io::Reader {
 public:
  explicit Source(std::string data, size_t piece = 1 << 20) : data_(std::move(data)), piece_(piece) {}
  core::Result<size_t> Read(char* p, size_t size) override {
    ++reads;
    size_t n = std::min({size, piece_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, p);
    at_ += n;
    return n;
  }
  int reads = 0;

 private:
  std::string data_;
  size_t piece_, at_ = 0;
};

class FakeRequest : public openapi::ServerRequest {
 public:
  std::string method = "GET", path;
  std::multimap<std::string, std::string> query, headers;
  std::optional<Source> body;

  std::string_view Method() const override { return method; }
  std::string_view Path() const override { return path; }
  std::string_view EscapedPath() const override { return path; }
  std::vector<std::string> Query(std::string_view name) const override {
    std::vector<std::string> out;
    for (auto [a, b] = query.equal_range(std::string(name)); a != b; ++a) out.push_back(a->second);
    return out;
  }
  std::vector<std::string> Header(std::string_view name) const override {
    std::vector<std::string> out;
    for (auto [a, b] = headers.equal_range(std::string(name)); a != b; ++a) out.push_back(a->second);
    return out;
  }
  bool HasBody() override { return body.has_value(); }
  core::Result<std::string> ReadBody() override { return io::ReadAll(*body); }
  io::Reader* BodyStream() override { return body ? &*body : nullptr; }
};

class FakeSink : public openapi::ResponseSink {
 public:
  std::map<std::string, std::string> headers;
  int status = 0, writes = 0;
  std::string body;
  void SetHeader(std::string_view n, std::string_view v) override { headers[std::string(n)] = v; }
  void DelHeader(std::string_view n) override { headers.erase(std::string(n)); }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  core::Result<size_t> Write(std::string_view b) override {
    ++writes;
    body += b;
    return b.size();
  }
};

class StreamsTest : public ::testing::Test {
 protected:
  StreamsTest() : api("{}") {
    api.BlobStorePutBlobHandler = std::make_shared<blob_store::PutBlobHandlerFunc>([this](blob_store::PutBlobParams p) {
      reads_before_handler = static_cast<Source*>(p.Data)->reads;
      auto all = io::ReadAll(*p.Data);
      received = all.ok() ? *all : "";
      keep_until = p.KeepUntil;
      auto r = blob_store::NewPutBlobCreated();
      models::Stored s;
      s.Bytes = static_cast<int64_t>(received.size());
      r->SetPayload(s);
      return r;
    });
    api.BlobStoreGetBlobHandler = std::make_shared<blob_store::GetBlobHandlerFunc>([this](blob_store::GetBlobParams p) {
      auto r = blob_store::NewGetBlobOK();
      r->ContentDisposition = "attachment; filename=\"" + p.ID + "\"";
      r->SetPayload(openapi::Stream{std::make_unique<Source>(blob, 64 << 10), static_cast<int64_t>(blob.size())});
      return r;
    });
    api.SealSealBlobHandler =
        std::make_shared<seal::SealBlobHandlerFunc>([](seal::SealBlobParams) { return seal::NewSealBlobNoContent(); });
    api.Init();
  }

  FakeSink Serve(FakeRequest& r) {
    FakeSink w;
    api.ServeHTTP(w, r);
    return w;
  }

  StreamsAPI api;
  std::string received, blob = std::string(3 << 20, 'b');
  int reads_before_handler = -1;
  std::optional<openapi::DateTime> keep_until;
};

TEST_F(StreamsTest, BodyReachesTheHandlerUnread) {
  FakeRequest r;
  r.method = "POST";
  r.path = "/blobs";
  r.headers.emplace("Content-Type", "application/octet-stream");
  r.body.emplace(std::string(5 << 20, 'x'));
  r.query.emplace("keepUntil", "2021-03-04T08:06:07");
  FakeSink w = Serve(r);
  EXPECT_EQ(w.status, 201) << w.body;
  EXPECT_EQ(reads_before_handler, 0);
  EXPECT_EQ(received.size(), size_t{5 << 20});
  EXPECT_EQ(w.body, "{\"bytes\":5242880,\"keepUntil\":\"0001-01-01T00:00:00.000Z\"}\n");  // times are always written
  ASSERT_TRUE(keep_until);
  EXPECT_EQ(keep_until->String(), "2021-03-04T08:06:07.000Z");  // no offset: UTC

  struct Case {
    bool body;
    std::string keep, content_type;
    int status;
    std::string reply;
  };
  const std::vector<Case> bad = {
      {false, "", "application/octet-stream", 422, R"({"code":602,"message":"data in body is required"})"},
      {true, "tomorrow", "application/octet-stream", 422,
       R"({"code":601,"message":"keepUntil in query must be of type date-time: \"tomorrow\""})"},
      {true, "", "text/plain", 415,
       R"({"code":415,"message":"unsupported media type \"text/plain\", only [application/octet-stream] are allowed"})"},
  };
  for (const auto& c : bad) {
    FakeRequest b;
    b.method = "POST";
    b.path = "/blobs";
    b.headers.emplace("Content-Type", c.content_type);
    if (c.body) b.body.emplace("abc");
    if (!c.keep.empty()) b.query.emplace("keepUntil", c.keep);
    FakeSink bw = Serve(b);
    EXPECT_EQ(bw.status, c.status) << c.keep << c.content_type;
    EXPECT_EQ(bw.body, c.reply);
  }
}

TEST_F(StreamsTest, StreamReplyGoesOutInPiecesWithItsHeaders) {
  FakeRequest r;
  r.path = "/blobs/b1";
  FakeSink w = Serve(r);
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(w.body == blob);
  EXPECT_GT(w.writes, 1);  // copied, not gathered first
  EXPECT_EQ(w.headers["Content-Length"], std::to_string(blob.size()));
  EXPECT_EQ(w.headers["Content-Disposition"], "attachment; filename=\"b1\"");
  EXPECT_EQ(w.headers["Content-Type"], "application/octet-stream");  // negotiated; not overridden when empty
}

TEST_F(StreamsTest, MethodsMatchWithoutRegardToCase) {
  FakeRequest r;
  r.method = "get";
  r.path = "/blobs/b1";
  EXPECT_EQ(Serve(r).status, 200);
}

TEST_F(StreamsTest, OperationWithoutBodyTypesHasNoReader) {
  FakeRequest r;
  r.method = "PUT";
  r.path = "/blobs/b1/seal";
  r.body.emplace("x");
  FakeSink w = Serve(r);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"code":500,"message":"no consumer registered for application/octet-stream"})");
  r.body.reset();
  EXPECT_EQ(Serve(r).status, 204);
}

TEST_F(StreamsTest, MediaRules) {
  FakeRequest r;
  r.path = "/blobs/b1";
  r.headers.emplace("Accept", "application/json");
  EXPECT_EQ(Serve(r).status, 406);  // by default a request without a body is checked too

  api.context.media.check_accept_without_body = false;
  api.context.media.offer_json_last = true;
  FakeSink w = Serve(r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers["Content-Type"], "application/json");
  r.headers.clear();
  EXPECT_EQ(Serve(r).headers["Content-Type"], "application/octet-stream");  // the produced type comes first
  r.headers.emplace("Accept", "text/html");
  EXPECT_EQ(Serve(r).headers["Content-Type"], "application/octet-stream");  // nothing acceptable: the first
}

}  // namespace
}  // namespace tools::openapi_gen::streams::restapi

namespace tools::openapi_gen::streams::restapi {
namespace {

// A byte stream of unknown length (chunked) that runs past the cap: the API layer answers 413
// itself, although the handler swallows its read error and reports success.
TEST_F(StreamsTest, StreamOverTheCapIsRefusedByTheAPILayer) {
  EXPECT_EQ(api.context.max_body, int64_t{16} << 20);  // capped unless gen.json says otherwise
  EXPECT_EQ(api.context.max_stream_body, int64_t{64} << 20);
  api.context.max_stream_body = 1 << 20;
  struct Case {
    size_t size;
    int64_t declared;  // -1: chunked
    int status;
  };
  const std::vector<Case> cases = {
      {(1 << 20) + 1, -1, 413},
      {(1 << 20) + 1, (1 << 20) + 1, 413},
      {1 << 20, -1, 201},
  };
  for (const auto& c : cases) {
    auto req = http::Request::New(ctx::Context::Background(), "POST", "http://x/blobs",
                                  std::make_unique<Source>(std::string(c.size, 'x'), 64 << 10), c.declared);
    ASSERT_TRUE(req.ok());
    req->header.Set("Content-Type", "application/octet-stream");
    openapi::httpapi::Request r(*req, "");
    FakeSink w;
    api.ServeHTTP(w, r);
    EXPECT_EQ(w.status, c.status) << c.size << " " << c.declared << ": " << w.body;
    if (c.status == 413) {
      EXPECT_EQ(w.body, R"({"code":413,"message":"request body too large"})");
    }
  }
}

}  // namespace
}  // namespace tools::openapi_gen::streams::restapi
