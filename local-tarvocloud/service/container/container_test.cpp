/*
 * Checks the locator in two ways. The first tests expand the service list once per macro, so a
 * service added to the list is covered without a new line here, and compare instances by address.
 * The others check missing resources, the request id passed on to a new context and, against a
 * real database, that DoInNewContext commits or rolls back by the function's result.
 */
#include "local-tarvocloud/service/container/container.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "platform/db/db.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::service::container {
namespace {

template <class Slot>
Slot FreshStub() {
  using Interface = typename Slot::element_type;
  // Each call makes a new object, so comparing pointers tells one stub from another even when the
  // types are equal.
  return std::make_shared<typename model::testsupport::StubFor<Interface>::type>();
}

TEST(ServicesContainer, EveryAccessorReadsItsOwnSlot) {
  ServicesContainer s;
  model::Services& locator = s;
// Slots are filled one after another on the same container, so an accessor that read a slot filled
// earlier would fail its check for starting empty.
#define TC_SERVICE(accessor, interface)                                  \
  {                                                                      \
    EXPECT_EQ(locator.accessor(), nullptr) << #accessor " starts empty"; \
    s.slots.accessor = FreshStub<decltype(s.slots.accessor)>();          \
    EXPECT_EQ(locator.accessor(), s.slots.accessor) << #accessor;        \
  }
#include "local-tarvocloud/model/services.def"
}

TEST(ServicesContainer, SettersPutTheGivenInstance) {
  ServicesContainer s;
  model::Services& locator = s;
#define TC_SERVICE_SETTER(name, accessor)                 \
  {                                                       \
    auto given = FreshStub<decltype(s.slots.accessor)>(); \
    locator.name(given);                                  \
    EXPECT_EQ(locator.accessor(), given) << #name;        \
  }
#include "local-tarvocloud/model/services.def"
}

TEST(ServicesContainer, ReplacersGiveBackWhatRestoresThePreviousInstance) {
  ServicesContainer s;
  model::Services& locator = s;
// Two replacements are nested and undone in reverse: first, second, a third, then back to second
// and back to first. This shows that each restorer keeps the instance it displaced and not the
// initial one.
#define TC_SERVICE_REPLACER(name, accessor)                                     \
  {                                                                             \
    auto first = FreshStub<decltype(s.slots.accessor)>();                       \
    auto second = FreshStub<decltype(s.slots.accessor)>();                      \
    s.slots.accessor = first;                                                   \
    auto restore = locator.name(second);                                        \
    EXPECT_EQ(locator.accessor(), second) << #name;                             \
    auto restore_again = locator.name(FreshStub<decltype(s.slots.accessor)>()); \
    restore_again();                                                            \
    EXPECT_EQ(locator.accessor(), second) << #name " restores one step";        \
    restore();                                                                  \
    EXPECT_EQ(locator.accessor(), first) << #name;                              \
  }
#include "local-tarvocloud/model/services.def"
}

TEST(ServicesContainer, MissingResourcesAreBrokenInvariants) {
  ServicesContainer s;
  EXPECT_THROW(s.Config(), core::PanicError);
  EXPECT_THROW(s.DB(), core::PanicError);
  // Redis is optional, so its absence is a null pointer and not a panic.
  EXPECT_EQ(s.RedisPool(), nullptr);
}

TEST(ServicesContainer, CreateContextCarriesTheRequestIDOfTheGivenContext) {
  helper::testsupport::FakeServices s;
  auto with_id = ctx::Context::Background().WithValue(logging::kRequestIDKey, std::string("req-7"));
  auto c = s.CreateContext(with_id);
  const auto* id = c->Value<std::string>(helper::kXRequestIDKey);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(*id, "req-7");
  // Without a given context the new one starts from the background, which carries no request id.
  EXPECT_EQ(s.CreateContext()->Value<std::string>(helper::kXRequestIDKey), nullptr);
}

class DoInNewContextTest : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto p = db_->NewPool();
    ASSERT_TRUE(p.ok());
    s_.db = *p;
    ASSERT_TRUE(s_.db->Exec("CREATE TABLE t (v int)").ok());
  }
  int64_t Count() {
    // Starts at -1 so that a failed read cannot pass for an empty table. The count goes through
    // the pool, outside the tested transaction, and so sees committed rows only.
    int64_t n = -1;
    EXPECT_FALSE(s_.db->QueryRow("SELECT count(*) FROM t").Scan(n));
    return n;
  }
  helper::testsupport::FakeServices s_;
};

TEST_F(DoInNewContextTest, CommitsWhenTheFunctionSucceedsAndRollsBackWhenItFails) {
  core::Error err = s_.DoInNewContext([](model::TVCContext& c) -> core::Error {
    TC_TRY(c.GetTx().Exec("INSERT INTO t VALUES (1)"));
    return nullptr;
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(Count(), 1);

  err = s_.DoInNewContext([](model::TVCContext& c) -> core::Error {
    TC_TRY(c.GetTx().Exec("INSERT INTO t VALUES (2)"));
    return core::errors::New("refused");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refused");
  // Still 1: the row with value 2 was inserted and then rolled back with the refusal.
  EXPECT_EQ(Count(), 1);
}

}  // namespace
}  // namespace local_tarvocloud::service::container
