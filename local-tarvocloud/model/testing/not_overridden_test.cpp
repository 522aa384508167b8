#include "local-tarvocloud/model/testing/not_overridden.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <type_traits>

#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "platform/core/panic.h"

namespace local_tarvocloud::model::testsupport {
namespace {

// Every service of the list has a stub that overrides every operation.
#define TC_SERVICE(accessor, interface)                                                 \
  static_assert(std::is_base_of_v<model::interface, StubFor<model::interface>::type> && \
                !std::is_abstract_v<StubFor<model::interface>::type>);
#include "local-tarvocloud/model/services.def"

TEST(ServiceStubs, OperationsWithAnErrorAnswerItAndNameTheOperation) {
  AuthServiceStub auth;
  auto claims = auth.ParseDomainToken("domain:1");
  ASSERT_FALSE(claims.ok());
  EXPECT_EQ(claims.error().Message(), "AuthService::ParseDomainToken is not implemented by this test double");
  DomainServiceStub domains;
  core::Error err = domains.UpdateDomainVersion(DomainWentOnline{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "DomainService::UpdateDomainVersion is not implemented by this test double");
}

TEST(ServiceStubs, OperationsWithoutAnErrorFailTheTest) {
  AuthServiceStub auth;
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(auth.GetAccessTokenTTL(), core::Duration(0)),
                          "AuthService::GetAccessTokenTTL is not overridden by this test");
  EXPECT_NONFATAL_FAILURE(auth.SetUserInfoReader(nullptr),
                          "AuthService::SetUserInfoReader is not overridden by this test");
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(auth.ReplaceAccessTokenTTLWith(core::Second)),
                          "AuthService::ReplaceAccessTokenTTLWith is not overridden by this test");
}

TEST(ServiceStubs, AReferenceResultStopsTheTest) {
  QueueServiceStub queue;
  EXPECT_NONFATAL_FAILURE(EXPECT_THROW(queue.GetQueue(), core::PanicError),
                          "QueueService::GetQueue is not overridden by this test");
}

}  // namespace
}  // namespace local_tarvocloud::model::testsupport
