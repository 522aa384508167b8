// The dictionary's server record over loopback: its listener, no keep-alive, the drain of
// open requests at stop and its limit.
#include "tarvodata/internal/app/dictionary/rest/restapi/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "platform/http/client.h"
#include "platform/io/io.h"

namespace tarvodata::internal::app::dictionary::rest::restapi {
namespace {

struct Served {
  std::unique_ptr<Server> server;
  std::future<core::Error> done;
  std::string base;
};

// A server on a free loopback port running `h` until stopped.
Served Start(std::shared_ptr<http::Handler> h, core::Duration graceful) {
  Served s;
  s.server = std::make_unique<Server>(nullptr);
  s.server->Host = "127.0.0.1";
  s.server->Port = 0;
  s.server->GracefulTimeout = graceful;
  s.server->SetHandler(std::move(h));
  EXPECT_FALSE(s.server->Listen());
  s.base = "http://127.0.0.1:" + std::to_string(s.server->Port);
  s.done = std::async(std::launch::async, [srv = s.server.get()] { return srv->Serve(); });
  return s;
}

TEST(Server, AnswersWithoutKeepAliveAndDrainsOpenRequests) {
  std::latch entered(1), release(1);
  auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/slow") {
      entered.count_down();
      release.wait();
    }
    (void)w.Write("done");
  });
  auto s = Start(h, 30 * core::Second);
  EXPECT_NE(s.server->Port, 0);
  http::Client client;
  auto quick = client.Get(s.base + "/");
  ASSERT_TRUE(quick.ok()) << quick.error().Message();
  EXPECT_EQ((*quick)->header.Get("Connection"), "close");
  EXPECT_EQ(*io::ReadAll(*(*quick)->body), "done");

  auto slow = std::async(std::launch::async, [&] {
    auto r = client.Get(s.base + "/slow");
    return r.ok() ? io::ReadAll(*(*r)->body).value_or("read failed") : r.error().Message();
  });
  entered.wait();
  EXPECT_FALSE(s.server->Shutdown());
  EXPECT_FALSE(s.server->Shutdown());  // a second call changes nothing
  // The open request still finishes; only then does Serve return.
  EXPECT_EQ(s.done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.count_down();
  EXPECT_EQ(slow.get(), "done");
  EXPECT_FALSE(s.done.get());
  s.server->WaitStopped();
  // The listener is closed.
  EXPECT_FALSE(client.Get(s.base + "/").ok());
}

TEST(Server, TheDrainIsBounded) {
  std::latch entered(1), release(1);
  auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    entered.count_down();
    release.wait();
    (void)w.Write("late");
  });
  auto s = Start(h, 50 * core::Millisecond);
  http::Client client;
  auto stuck = std::async(std::launch::async, [&] { return client.Get(s.base + "/").ok(); });
  entered.wait();
  ASSERT_FALSE(s.server->Shutdown());
  // Serve returns while the request is still held.
  EXPECT_FALSE(s.done.get());
  release.count_down();
  stuck.wait();
}

TEST(Server, StopBeforeServeAndNoHandler) {
  auto h = http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("x"); });
  Server early(nullptr);
  early.Host = "127.0.0.1";
  early.SetHandler(h);
  ASSERT_FALSE(early.Shutdown());
  EXPECT_FALSE(early.Serve());  // opens its listener and stops straight away
  EXPECT_NE(early.Port, 0);

  Server bare(nullptr);
  bare.Host = "127.0.0.1";
  auto err = bare.Serve();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "can't create the default handler, as no api is set");

  // Kinds the record does not offer are refused; "https" is offered and opens its listener.
  Server other(nullptr);
  other.EnabledListeners = {"quic"};
  EXPECT_TRUE(other.Listen());
  Server tls(nullptr);
  tls.EnabledListeners = {"https"};
  tls.TLSHost = "127.0.0.1";
  EXPECT_FALSE(tls.Listen());
  EXPECT_NE(tls.TLSPort, 0);
}

}  // namespace
}  // namespace tarvodata::internal::app::dictionary::rest::restapi
