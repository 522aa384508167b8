#pragma once
// The e-mails of the back end: each becomes one record published for the notification
// worker, never sent from here. Ten templated kinds per locale, free-text domain e-mails
// within a daily limit, and no mail at all to blocked addresses.
#include <memory>
#include <string>

#include "local-tarvocloud/model/site_services.h"
#include "platform/core/clock.h"
#include "platform/log/log.h"

namespace redis {
class Pool;
}
namespace local_tarvocloud::util::config {
struct EmailEnv;
}

namespace local_tarvocloud::service::email {

// The daily count of a domain's e-mails: one script (INCR, then EXPIREAT the next UTC
// midnight when the count is 1), so the key can never be left without its expiry.
std::shared_ptr<model::PeriodicalCounter> NewDailyCounter(std::shared_ptr<::redis::Pool> pool, std::string prefix,
                                                          const core::Clock& clock = core::SystemClock());

// Reads the blocked addresses in a new context; a failure is returned for the start-up
// to stop on. Without a Redis pool SendDomainEmail fails "email limit counter unavailable".
core::Result<std::shared_ptr<model::EmailService>> NewEmailService(model::Services& s, util::config::Config& cfg,
                                                                   const util::URLMap& urls,
                                                                   std::shared_ptr<::redis::Pool> redis,
                                                                   logging::Logger log,
                                                                   const core::Clock& clock = core::SystemClock());

// Whether the e-mail is of the kind, by its template id in either locale of the e-mail
// settings the service was made with: a test asks this of what it sent without reaching into
// the service.
bool IsGrantedAccessToDomain(const util::config::EmailEnv& cfg, const model::Email& e);
bool IsRevokeAccessToDomain(const util::config::EmailEnv& cfg, const model::Email& e);
bool IsDailyLimitExceeded(const util::config::EmailEnv& cfg, const model::Email& e);

}  // namespace local_tarvocloud::service::email
