/*
 * Checks how both factories take their addresses apart and that an address without a scheme gives
 * an error, not a record.
 */
#include "tarvodata/internal/app/scheduler/client/client.h"

#include <gtest/gtest.h>

namespace tarvodata::internal::app::scheduler::client {
namespace {

TEST(Clients, KeepTheirAddressesAndRefuseUnparsableOnes) {
  auto e = NewExporterClient("http://127.0.0.1:8703/api/v1/tvd-exporter", 300);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // The host keeps its port.
  EXPECT_EQ(e->base.host, "127.0.0.1:8703");
  EXPECT_EQ(e->timeout, 300 * core::Second);
  EXPECT_FALSE(NewExporterClient("://no-scheme", 300).ok());

  auto u = NewUploaderClient("http://127.0.0.1:8001/api/v1/uploader", "https://cloud.example:8443/base", "s", {});
  ASSERT_TRUE(u.ok()) << u.error().Message();
  // The "/base" path of the link address shows up in neither part.
  EXPECT_EQ(u->linkScheme, "https");
  EXPECT_EQ(u->linkHost, "cloud.example:8443");
  // Each address is broken in turn beside a good one, so both parse steps are tested.
  EXPECT_FALSE(NewUploaderClient("http://127.0.0.1:8001", "://no-scheme", "s", {}).ok());
  EXPECT_FALSE(NewUploaderClient("://no-scheme", "https://cloud.example", "s", {}).ok());
}

}  // namespace
}  // namespace tarvodata::internal::app::scheduler::client
