// The synchronizer's server record on loopback: its lines, its stop and its refusals.
#include "local-tarvocloud/configsync/rest/restapi/server.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "local-tarvocloud/configsync/rest/restapi/operations.h"
#include "platform/io/io.h"
#include "platform/net/net.h"

namespace local_tarvocloud::configsync::rest::restapi {
namespace {

std::shared_ptr<ConfigurationSynchronizerAPI> API() {
  return std::make_shared<ConfigurationSynchronizerAPI>(std::string(SwaggerJSON()));
}

// Runs the whole cycle with two signals, one while serving and one after Serve has returned; the
// second may only add its log line.
TEST(ConfigSyncServer, SignalsStopItOnceAndLaterOnesAreLogged) {
  Server s(API());
  s.Host = "127.0.0.1";
  // Port 0 asks the system for a free port, and HTTPListener binds it before the serving thread
  // starts, so the address is known here.
  s.Port = 0;
  auto addr = s.HTTPListener();
  ASSERT_TRUE(addr.ok());
  EXPECT_NE(s.Port, 0);  // the bound port
  ::testing::internal::CaptureStderr();
  core::Error served;
  std::thread t([&] { served = s.Serve(); });
  // Serving has begun once a connection is answered.
  for (int i = 0; i < 100; i++) {
    auto c = net::Dial(*addr, core::Second);
    if (c.ok()) break;
  }
  s.Interrupt();
  t.join();
  s.Interrupt();
  // A repeated Shutdown finds the flag set, does nothing and still reports no error.
  EXPECT_FALSE(s.Shutdown());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(served);
  for (const std::string& line :
       {"Serving configuration synchronizer at http://" + *addr, std::string("Shutting down... \n"),
        "Stopped serving configuration synchronizer at http://" + *addr, std::string("Server already shutting down\n")})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  // Searches again from one character past the first hit, so a second "Shutting down... " line
  // would be found and fail the test.
  EXPECT_EQ(err.find("Shutting down... ", err.find("Shutting down... ") + 1), std::string::npos) << err;
}

// GracefulTimeout is left at zero, which Serve turns into the shortest limit, so a blocked request
// must make the graceful stop fail and be cut off.
TEST(ConfigSyncServer, StopDoesNotWaitForARunningRequest) {
  auto api = API();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  api->DescriptionHeartbeatHandler =
      std::make_shared<description::HeartbeatHandlerFunc>([&](description::HeartbeatParams) {
        // Tells the test that the request is inside the handler, which then blocks until released.
        entered.set_value();
        released.wait();
        return std::unique_ptr<::openapi::Responder>(description::NewHeartbeatOK());
      });
  auto s = std::make_unique<Server>(api);
  s->Host = "127.0.0.1";
  // Comes after the heartbeat handler was bound, because the route table is built from the slots
  // at this moment.
  s->ConfigureAPI();
  auto addr = s->HTTPListener();
  ASSERT_TRUE(addr.ok());
  ::testing::internal::CaptureStderr();
  std::thread serving([&] { EXPECT_FALSE(s->Serve()); });
  std::thread caller([&] {
    auto c = net::Dial(*addr, 5 * core::Second);
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE((*c)->Write("GET /api/v1/configsync/heartbeat HTTP/1.1\r\nHost: x\r\n\r\n"));
    (void)io::ReadAll(**c);
  });
  // Without this wait the stop could come before the request arrived, and there would be nothing
  // to cut off.
  entered.get_future().wait();
  EXPECT_FALSE(s->Shutdown());
  serving.join();  // returns while the handler still runs
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("HTTP server Shutdown: "), std::string::npos) << err;
  // The handler was blocked up to here, so the return of Serve above cannot have depended on its
  // finishing.
  release.set_value();
  caller.join();
  s.reset();
}

TEST(ConfigSyncServer, RefusesBeforeServing) {
  // Stays open during the test to keep its port occupied for the busy server.
  auto taken = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  Server busy(API());
  busy.Host = "127.0.0.1";
  busy.Port = std::stoll((*taken)->Addr().substr((*taken)->Addr().rfind(':') + 1));
  core::Error e = busy.Serve();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("address already in use"), std::string::npos) << e.Message();

  Server none(nullptr);
  none.Host = "127.0.0.1";
  // Listening succeeds here and the missing API is noticed only afterwards, as Serve binds before
  // it looks for a handler.
  EXPECT_EQ(none.Serve().Message(), "can't create the default handler, as no api is set");

  Server tls(API());
  // The scheme is judged before anything is bound, so this fails without opening a socket.
  tls.EnabledListeners = {"https"};
  EXPECT_TRUE(tls.Listen());
}

}  // namespace
}  // namespace local_tarvocloud::configsync::rest::restapi
