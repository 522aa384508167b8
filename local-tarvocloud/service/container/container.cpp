/*
 * Hands services their shared resources and builds the contexts their work runs in. An unset
 * configuration or pool is a broken invariant and panics, so both must be filled before first use.
 */
#include "local-tarvocloud/service/container/container.h"

#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/core/panic.h"
#include "platform/crypto/dh.h"
#include "platform/crypto/hash.h"

namespace local_tarvocloud::service::container {

ServicesContainer::~ServicesContainer() {
  if (slots.QueueService) (void)slots.QueueService->Disconnect();
}

util::config::Config& ServicesContainer::Config() {
  if (!config) core::Panic("no configuration in the service container");
  return *config;
}

::db::Pool& ServicesContainer::DB() {
  if (!db) core::Panic("no database pool in the service container");
  return *db;
}

std::unique_ptr<model::TVCContext> ServicesContainer::CreateContext(std::optional<ctx::Context> c) {
  return helper::TVCContext::NewServiceContext(c ? *c : ctx::Context::Background(), *this);
}

core::Result<std::string> ServicesContainer::CreateEncodedPublicA() {
  auto group = TC_TRY(crypto::DHGroup::FromDecimal(dh.P, dh.G));
  auto pair = TC_TRY(group.GenerateKey());
  return crypto::Base64URLEncode(pair.Public());
}

core::Error ServicesContainer::DoInNewContext(const std::function<core::Error(model::TVCContext&)>& fn) {
  // The context is owned here and lent to fn by reference, so fn must not keep it. An error from
  // fn rolls its transaction back and is returned.
  auto c = CreateContext();
  return c->DoInCurrentContext([&] { return fn(*c); });
}

}  // namespace local_tarvocloud::service::container
