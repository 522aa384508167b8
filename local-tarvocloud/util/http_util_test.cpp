/*
 * Runs the HTTP helpers against a local server whose handler picks a canned reply by path. The
 * same paths are asked through the client that stops at redirects and the one that follows them,
 * which shows where their results part. The error texts are compared whole, so a change in their
 * wording fails here. The remaining tests need no server: they check raw HTTP text, the choice of
 * client address and the one-value channel.
 */
#include "local-tarvocloud/util/http_util.h"

#include <gtest/gtest.h>

#include "platform/http/httptest/httptest.h"

namespace u = local_tarvocloud::util;

namespace {

// The fields() tuple ties the JSON name to the member, which is what lets json::Unmarshal fill it.
struct Target {
  int value = 0;
  static constexpr auto fields() { return std::make_tuple(dyn::F("value", &Target::value)); }
};

void Handle(http::ResponseWriter& w, http::Request& r) {
  if (r.url.path == "/missing") {
    w.WriteHeader(404);
    (void)w.Write("not here");
  } else if (r.url.path == "/moved") {
    w.Header().Set("Content-Type", "text/html");
    http::Redirect(w, r, "/json", 302);
  } else if (r.url.path == "/json") {
    (void)w.Write("{\"value\":7}");
  } else if (r.url.path == "/huge-error") {
    w.WriteHeader(500);
    (void)w.Write(std::string(5000, 'e'));
  }
}

}  // namespace

TEST(HTTPUtil, JSONRepliesAndTheirErrorForms) {
  httptest::Server s(Handle);
  auto& client = u::NoRedirectHTTPClient();
  Target t;
  auto req = *http::Request::New("GET", s.URL() + "/missing");
  // The empty quotes mean the body was read without trouble; the reply's own text comes last.
  EXPECT_EQ(u::DoHTTPJsonWithClient(client, req, &t).Message(), "error: '', status: 404. errorBody: 'not here'");

  auto moved = *http::Request::New("GET", s.URL() + "/moved");
  auto err = u::DoHTTPJsonWithClient(client, moved, &t);
  ASSERT_TRUE(err);
  // 302 lies within 200..399, so the reply reaches the JSON decoder, which stops at the "<" of its
  // HTML body.
  EXPECT_EQ(err.Message(), "error: 'invalid character '<' looking for beginning of value', status: 302");

  auto ok = *http::Request::New("GET", s.URL() + "/json");
  EXPECT_FALSE(u::DoHTTPJsonWithClient(client, ok, &t));
  EXPECT_EQ(t.value, 7);
  auto no_target = *http::Request::New("GET", s.URL() + "/json");
  // With no target only the status is checked; the JSON is not decoded.
  EXPECT_FALSE(u::DoHTTPJsonWithClient(client, no_target));

  auto huge = *http::Request::New("GET", s.URL() + "/huge-error");
  auto herr = u::DoHTTPJsonWithClient(client, huge, &t).Message();
  // 5000 bytes are cut to 1024, and the dots mark the cut.
  EXPECT_EQ(herr, "error: '', status: 500. errorBody: '" + std::string(u::kMaxErrorBody, 'e') + "...'");

  std::string addr;
  {
    // Port 0 lets the system pick a free port. The listener goes away at the end of this block, so
    // the address is known but nothing answers there.
    auto l = net::Listen("127.0.0.1:0");
    addr = (*l)->Addr();
  }
  auto refused = *http::Request::New("GET", "http://" + addr + "/");
  // The connection failed before any reply, hence no status in the text.
  EXPECT_EQ(u::DoHTTPJsonWithClient(client, refused, &t).Message(),
            "error: 'Get \"http://" + addr + "/\": dial tcp " + addr + ": connect: connection refused'");

  // The redirect client follows and hands back the body whatever the status.
  auto follow = *http::Request::New("GET", s.URL() + "/moved");
  EXPECT_EQ(*u::DoHTTPBytesWithRedirectClient(follow), "{\"value\":7}");
  auto miss = *http::Request::New("GET", s.URL() + "/missing");
  EXPECT_EQ(*u::DoHTTPBytesWithRedirectClient(miss), "not here");
}

TEST(HTTPUtil, RawTexts) {
  // The body has 10 bytes, which must match Content-Length.
  std::string resp = u::WriteResp(502, "short read");
  EXPECT_EQ(
      resp,
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: 10\r\n\r\nshort read");
  // The escape in the path must survive as written, and the host does not appear in the request
  // line.
  auto req = *http::Request::New("GET", "http://h/a%20b?x=1");
  req.header.Add("X-Two", "first");
  req.header.Add("X-Two", "second");
  // A header with an empty list of values must leave no line at all.
  req.header.SetRaw("X-None", {});
  EXPECT_EQ(u::WriteReq(req), "GET /a%20b?x=1 HTTP/1.1\r\nX-Two: first\r\n\r\n");
}

TEST(HTTPUtil, ClientAddressAndCloseNotifyingRecorder) {
  http::Request r;
  // Loopback is a trusted peer here, so the headers set below are believed.
  r.remote_addr = "127.0.0.1:5000";
  EXPECT_EQ(u::GetClientIPByRequest(&r), "127.0.0.1");
  // The first address of the list is taken, with the blanks around it removed.
  r.header.Set("X-Forwarded-For", " 1.2.3.4 , 5.6.7.8");
  EXPECT_EQ(u::GetClientIPByRequest(&r), "1.2.3.4");
  // X-Real-Ip wins although X-Forwarded-For is still set.
  r.header.Set("X-Real-Ip", "  9.9.9.9 ");
  EXPECT_EQ(u::GetClientIPByRequest(&r), "9.9.9.9");
  // A peer that is no proxy of ours is the client, whatever it writes.
  r.remote_addr = "10.0.0.1:5000";
  EXPECT_EQ(u::GetClientIPByRequest(&r), "10.0.0.1");
  EXPECT_EQ(u::GetClientIPByRequest(nullptr), "");

  u::CloseNotifyingRecorder cn;
  EXPECT_FALSE(cn.CloseNotify()->TryReceive().has_value());
  // Each CloseNotify call returns the same shared channel, so this value still fills it at the
  // next call.
  EXPECT_TRUE(cn.CloseNotify()->TrySend(true));
  EXPECT_FALSE(cn.CloseNotify()->TrySend(true));  // room for one
}
