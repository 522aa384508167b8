#pragma once
// Test support: the agents' record store on a Redis that hangs. Included by tests only.
#include <gtest/gtest.h>

#include <memory>

#include "local-tarvocloud/tarvorp/server/conn_store.h"
#include "platform/redis/redis.h"
#include "testing/silent/silent.h"

namespace local_tarvocloud::tarvorp::server::testsupport {

// The Redis record store on silent, a server that takes connections and never answers. The
// pool's own limit (30 s) outlasts what the tests wait, so what ends a call is the code under
// test. Null, with a failure, when there is no pool.
inline std::shared_ptr<ConnStore> SilentRedisStore(tctest::silent::Server& silent) {
  redis::Options o;
  o.addr = silent.Addr();
  o.io_timeout = 30 * core::Second;
  auto pool = redis::NewPool(o);
  EXPECT_TRUE(pool.ok()) << pool.error().Message();
  return pool.ok() ? NewRedisConnStore(*pool, logging::Logger()) : nullptr;
}

}  // namespace local_tarvocloud::tarvorp::server::testsupport
