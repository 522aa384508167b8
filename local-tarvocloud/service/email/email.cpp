/*
 * Composes the service's notification e-mails and passes them to the queue service. A public
 * method builds an Email, from a template or from plain text, and sends it on to
 * PublishEmailNotifications, which drops blocked recipients. Methods given a database context go
 * through PublishFrom, which holds the mail back until a running transaction commits; those given
 * a plain context publish at once. The blocklist is kept in memory beside its table and must be
 * loaded before the first mail, which NewEmailService sees to. A Redis counter limits the mails of
 * a domain per UTC day.
 */
#include "local-tarvocloud/service/email/email.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/notify_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/email/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/url_map.h"
#include "platform/core/mutex.h"
#include "platform/core/strings.h"
#include "platform/core/uuid.h"
#include "platform/db/db.h"
#include "platform/json/json.h"
#include "platform/redis/redis.h"
#include "platform/template/html.h"

namespace local_tarvocloud::service::email {

namespace {

using model::Email;

// Returned when there is no Redis pool. The service can still be built without one;
// SendDomainEmail then fails with this error, while the methods that do not count keep working.
const core::Error ErrNoCounter = core::errors::New("email limit counter unavailable");

// Counts calls per key until the next UTC midnight. The Redis key joins a fixed word, the prefix
// and the caller's key, so domain 17 is counted under "counter:domainEmail:17".
class dailyCounter final : public model::PeriodicalCounter {
 public:
  // The 1 says that the script takes one key. Redis runs a script as a whole, so no other client
  // gets between the increment and the expiry. The expiry is set just by the call that creates the
  // key (v is 1); later calls of that day leave it alone.
  dailyCounter(std::shared_ptr<::redis::Pool> p, std::string prefix, const core::Clock& clock)
      : pool_(std::move(p)),
        prefix_(std::move(prefix)),
        clock_(clock),
        script_(1,
                "local v = redis.call('INCR', KEYS[1]) "
                "if v == 1 then redis.call('EXPIREAT', KEYS[1], ARGV[1]) end "
                "return v") {}

  // Returns the count with this call included, so the first call of a day gives 1. Calls beyond a
  // limit are counted too; the limit itself is the caller's matter.
  core::Result<long long> Count(const std::string& key) override {
    if (!pool_) return ErrNoCounter;
    core::Time now = clock_.Now().UTC();
    // On the last day of a month the day is one too high, and Date has to carry it over: January
    // 32 stands for February 1.
    core::Time midnight = core::Time::Date(now.Year(), now.Month(), now.Day() + 1);
    auto n = ::redis::Int(script_.Do(*pool_, {"counter:" + prefix_ + key, std::to_string(midnight.Unix())}));
    if (!n.ok()) return n.error();
    return static_cast<long long>(*n);
  }
  // Deletes the key, so the next Count starts at 1 and sets a new expiry.
  core::Error Reset(const std::string& key) override {
    if (!pool_) return ErrNoCounter;
    auto r = pool_->Do({"DEL", "counter:" + prefix_ + key});
    return r.ok() ? nullptr : r.error();
  }

 private:
  std::shared_ptr<::redis::Pool> pool_;
  std::string prefix_;
  // Held by reference, so the clock must outlive the counter.
  const core::Clock& clock_;
  ::redis::Script script_;
};

struct templateInfo {
  std::string id, subject;
};

// The values are array positions: kSubjects and Ids list their entries in this same order. kKinds
// is the number of kinds and has to stay last.
enum Kind {
  kNeedSetupPassword,
  kEmailConfirm,
  kRecoveryConfirm,
  kDailyLimitExceeded,
  kGrantedAccessToDomain,
  kRevokeAccessToDomain,
  kManyFailedLoginAttempts,
  kReactivationUser,
  kSendOTP,
  kFileDownload,
  kKinds
};

struct Subjects {
  const char* en;
  const char* ru;
};
// One row per Kind, in the order of the enum. A new Kind without a row here would still compile,
// but leave null pointers that the Service constructor turns into strings, which is undefined.
constexpr Subjects kSubjects[kKinds] = {
    {"Successful registration", "Успешная регистрация"},
    {"Email confirmation", "Подтверждение email"},
    {"Password change", "Смена пароля"},
    {"Maximum number of messages per day exceeded", "Превышение лимита"},
    {"User granted you access to the domain", "Предоставлен доступ к домену"},
    {"User revoked your access to the domain", "Доступ к домену закрыт"},
    {"Many unsuccessful attempts to log in", "Много неудачных попыток авторизации"},
    {"User reactivation", "Реактивация пользователя"},
    {"Authenticate code", "Проверочный код для аутентификации"},
    {"File download", "Загрузка файла"},
};

// A template because the English and Russian sections may be different types with the same fields.
// The order is that of Kind and is kept by hand, so a swapped pair would send mails with the wrong
// template and no error.
template <class T>
std::array<std::string, kKinds> Ids(const T& t) {
  return {t.NeedSetupPassword,
          t.EmailConfirm,
          t.RecoveryConfirm,
          t.DailyLimitExceeded,
          t.GrantedAccessToDomain,
          t.RevokeAccessToDomain,
          t.ManyFailedLoginAttempts,
          t.UserReactivation,
          t.SendOTP,
          t.FileDownload};
}

// Addresses compare as mailboxes do in practice: without surrounding blanks, in any case.
std::string Normalize(std::string_view a) { return std::string(core::strings::TrimSpace(core::strings::ToLower(a))); }

// The variables of the access-granted e-mail, keys as the worker reads them.
struct grantedDomain {
  // Ready-made HTML; the code that fills it has to escape the name and the address.
  std::string DomainLink;
  std::optional<model::Domain> Domain;
  std::string RoleName;
  bool IsRoleNew = false;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("domain_link", &grantedDomain::DomainLink), dyn::F("Domain", &grantedDomain::Domain),
                           dyn::F("RoleName", &grantedDomain::RoleName),
                           dyn::F("IsRoleNew", &grantedDomain::IsRoleNew));
  }
};
// One mail covers all domains granted in a call. is_any_new_role is true as soon as one of them
// has a new role.
struct grantedVars {
  std::string assigner, role;
  bool is_any_new_role = false;
  std::vector<grantedDomain> domains_with_details;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("assigner", &grantedVars::assigner), dyn::F("role", &grantedVars::role),
                           dyn::F("is_any_new_role", &grantedVars::is_any_new_role),
                           dyn::F("domains_with_details", &grantedVars::domains_with_details));
  }
};

}  // namespace

// The templates do not change after construction, the blocklist has its lock and the hook number
// is atomic. The Services object and the clock are held by reference and must outlive the service.
class Service final : public model::EmailService {
 public:
  // Subject prefix, base address and template ids are copied from the configuration here, so later
  // changes to it do not reach a running service.
  Service(model::Services& s, util::config::Config& cfg, const util::URLMap& urls, std::shared_ptr<::redis::Pool> redis,
          logging::Logger log, const core::Clock& clock)
      : prefix_(cfg.Email().MailjetSubjectPrefix),
        base_(urls.BasePath),
        log_(std::move(log)),
        services_(s),
        counter_(NewDailyCounter(std::move(redis), "domainEmail:", clock)),
        clock_(clock) {
    auto en = Ids(cfg.Email().TemplatesEn());
    auto ru = Ids(cfg.Email().TemplatesRu());
    // Fills both languages for each Kind, which is what lets Templated use at(k) without a check.
    for (int k = 0; k < kKinds; k++) {
      templates_["en"][k] = {en[k], kSubjects[k].en};
      templates_["ru"][k] = {ru[k], kSubjects[k].ru};
    }
  }

  // Kept apart from the constructor because it can fail. Addresses are normalised on the way in,
  // as Blocked normalises the recipient before it looks.
  core::Error LoadBlocked() {
    return services_.DoInNewContext([&](model::TVCContext& c) -> core::Error {
      auto rows = store::listBlocked(c.GetTx());
      if (!rows.ok()) return rows.error();
      // Taken after the query, so that senders do not wait for the database.
      core::WriterLock l(mu_);
      for (const auto& b : *rows) blocked_.insert(Normalize(b.Email));
      return nullptr;
    });
  }

  // ---- the interface ----

  Email NewDailyLimitExceededEmail(const std::string& recipient, const std::string& locale) override {
    return Templated(recipient, locale, kDailyLimitExceeded, std::nullopt);
  }

  // Queues the mails one by one and stops at the first error; those already queued stay queued. A
  // skipped mail is not an error, so success does not mean that each mail was queued.
  core::Error PublishEmailNotifications(const ctx::Context& c, const std::vector<Email>& mails) override {
    log_.WithFields(
            {{"emailCount", static_cast<int64_t>(mails.size())}, {"where", "email.Service.PublishEmailNotifications"}})
        .Debug("Number of emails to send");
    for (const auto& e : mails) {
      // Leaves out mails already marked as failed as well as blocked recipients.
      if (e.SentStatus == "error" || Blocked(e.Recipient)) continue;
      TC_CHECK(services_.QueueService()->PublishEmailNotification(c, e));
      log_.With("where", "email.Service.PublishEmailNotifications").Debug("Email sent");
    }
    return nullptr;
  }

  // Returns the new entry, or an empty optional if the address was blocked before, so a repeated
  // report adds no second row.
  core::Result<std::optional<model::BlockedEmail>> SaveBlockedEmail(model::DBContext& c, const std::string& email,
                                                                    const std::string& reason) override {
    std::string addr = Normalize(email);
    auto exists = store::isBlocked(c.GetTx(), addr);
    if (!exists.ok()) return core::Errorf("Load email: %w", exists.error());
    if (*exists) return std::optional<model::BlockedEmail>();
    {
      // The inner block releases the lock before the insert, so checks of recipients do not wait
      // for the database.
      core::WriterLock l(mu_);
      blocked_.insert(addr);
    }
    // The ID is 0 until the insert returns the real one.
    model::BlockedEmail b{0, addr, clock_.Now(), reason};
    b.ID = TC_TRY(store::insertBlocked(c.GetTx(), b));
    return std::optional<model::BlockedEmail>(b);
  }

  // The limit counts calls, not recipients. With daily_limit 3, calls 1 to 3 go out as normal
  // mails, call 4 sends the recipients a notice that the limit is exceeded, and from call 5 to the
  // end of the day nothing is sent and the list is empty.
  core::Result<std::vector<Email>> SendDomainEmail(model::DBContext& c, int64_t domain_id, const std::string& subject,
                                                   const std::string& text, const std::vector<std::string>& recipients,
                                                   const std::vector<model::Attachment>& attachments,
                                                   long long daily_limit) override {
    // The count lives in Redis, outside the database transaction, so a rollback does not give the
    // call back.
    auto n = counter_->Count(std::to_string(domain_id));
    if (!n.ok()) return n.error();
    if (*n <= daily_limit) return SendDomainEmailUnLimited(c, domain_id, subject, text, recipients, attachments);
    // Equality with limit + 1, not just "greater", keeps the notice to a single call per day.
    if (*n != daily_limit + 1) return std::vector<Email>{};
    std::vector<Email> out;
    for (const auto& r : recipients) {
      // English stays in place if there is no user service, the lookup fails or the address
      // belongs to no user; a failed lookup does not stop the notice.
      std::string locale = "en";
      if (auto svc = services_.UserService()) {
        auto u = svc->GetUserByEmail(c, r);
        if (u.ok() && *u) locale = (*u)->Locale;
      }
      out.push_back(NewDailyLimitExceededEmail(r, locale));
      TC_CHECK(PublishFrom(c, {out.back()}));
    }
    return out;
  }

  // Also the path for calls within the daily limit. These mails have no template: subject and body
  // are the caller's text and the configured subject prefix is not added. The domain ID is not
  // used.
  core::Result<std::vector<Email>> SendDomainEmailUnLimited(
      model::DBContext& c, int64_t, const std::string& subject, const std::string& text,
      const std::vector<std::string>& recipients, const std::vector<model::Attachment>& attachments) override {
    std::string body = text;
    // Attachments are not embedded; each adds a line with its name and download address to the
    // body.
    for (const auto& a : attachments) body += "\n" + a.Name + ": " + a.DownloadURL;
    std::vector<Email> out;
    for (const auto& r : recipients) {
      Email e = NewEmail();
      e.Recipient = r;
      e.Subject = subject;
      e.Body = body;
      // One mail per recipient, so the recipients do not see each other. An error ends the loop,
      // though the mails before it have already been passed on.
      TC_CHECK(PublishFrom(c, {e}));
      out.push_back(std::move(e));
    }
    return out;
  }

  // Takes a plain context and so publishes at once, even if the caller has a transaction open. The
  // recipient is lower-cased before sending.
  core::Result<Email> SendEmailConfirm(const ctx::Context& c, const std::string& email, const std::string& token,
                                       const std::string& locale) override {
    return Send(c, core::strings::ToLower(email), locale, kEmailConfirm,
                Vars({{"confirm_link", base_ + "/emailConfirmation?token=" + token}}));
  }
  // The template needs no variables, and callers learn just whether publishing worked.
  core::Error SendFailLoginAttempts(const ctx::Context& c, const std::string& email,
                                    const std::string& locale) override {
    auto r = Send(c, core::strings::ToLower(email), locale, kManyFailedLoginAttempts, std::nullopt);
    return r.ok() ? nullptr : r.error();
  }
  // The mail goes to the lower-cased address, while the "email" variable shows it as the caller
  // wrote it.
  core::Result<Email> SendNeedSetupPassword(const ctx::Context& c, const std::string& email,
                                            const std::string& password, const std::string& locale) override {
    return Send(c, core::strings::ToLower(email), locale, kNeedSetupPassword,
                Vars({{"confirm_link", base_ + "/dashboard"}, {"email", email}, {"password", password}}));
  }
  // The address is used as given. The blocklist still matches it, since Blocked normalises for
  // itself.
  core::Error SendOTP(const ctx::Context& c, const std::string& email, const std::string& code,
                      const std::string& locale) override {
    auto r = Send(c, email, locale, kSendOTP, Vars({{"otp", code}}));
    return r.ok() ? nullptr : r.error();
  }
  core::Result<Email> SendRecoveryConfirm(const ctx::Context& c, const std::string& email, const std::string& token,
                                          const std::string& locale) override {
    return Send(c, email, locale, kRecoveryConfirm,
                Vars({{"confirm_link", base_ + "/recoveryConfirmation?token=" + token}}));
  }
  core::Result<Email> SendUserReactivationConfirm(const ctx::Context& c, const std::string& email,
                                                  const std::string& token, const std::string& locale) override {
    return Send(c, email, locale, kReactivationUser,
                Vars({{"confirm_link", base_ + "/reactivationConfirmation?token=" + token}}));
  }

  // Loads both users anew and takes names, address and language from the stored records, not from
  // the arguments. The mail is published through PublishFrom, so a rollback of the caller's
  // transaction also drops the message.
  core::Result<Email> SendGrantedAccessToDomains(model::DBContext& c, const model::User& assigner,
                                                 const model::User& target, const std::string& role_name,
                                                 const std::vector<model::AnalizedDomain>& domains) override {
    auto users = services_.UserService();
    std::optional<model::User> acting;
    // ID 0 means that no user did this; the assigner's name is then left empty. An ID that finds
    // nobody also ends in an empty name and not in an error.
    if (assigner.ID != 0) {
      auto a = users->LoadUser(c, assigner);
      if (!a.ok()) return a.error();
      acting = a->value_or(model::User{});
    }
    auto found = users->LoadUser(c, target);
    if (!found.ok()) return found.error();
    // Nobody, or nobody with an address, gets no mail.
    const model::User user = found->value_or(model::User{});
    // The empty Email is a success, so callers who need to know whether a mail was made have to
    // look at its Recipient.
    if (core::strings::TrimSpace(user.Email).empty()) return Email{};
    grantedVars v;
    v.assigner = acting ? acting->Title : "";
    v.role = role_name;
    for (const auto& d : domains) {
      // An entry without a domain is looked up as ID 0. A domain that is not found ends the whole
      // call before any mail is made, so nobody gets a partial list.
      int64_t id = d.Domain ? d.Domain->ID : 0;
      auto found = services_.DomainService()->FindByID(c, id);
      if (!found.ok()) return found.error();
      if (!*found) return core::Errorf("domain %d not found", id);
      grantedDomain g;
      // The link is put into the mail as HTML, so address and name are escaped: a domain called
      // "A<B" appears as "A&lt;B" and cannot break the markup.
      g.DomainLink = "<a href=\"" + tmpl::HTMLEscapeString(base_ + "/dashboard") + "\">" +
                     tmpl::HTMLEscapeString((*found)->Name) + "</a>";
      g.RoleName = d.RoleName;
      g.IsRoleNew = d.IsRoleNew;
      v.is_any_new_role = v.is_any_new_role || d.IsRoleNew;
      v.domains_with_details.push_back(std::move(g));
    }
    Email e = Templated(user.Email, user.Locale, kGrantedAccessToDomain, json::Marshal(v));
    TC_CHECK(PublishFrom(c, {e}));
    return e;
  }

  // Built like the granted mail, but for one domain, which is found through the role: the role is
  // loaded for its DomainID, then the domain for its name.
  core::Result<Email> SendRevokeAccessToDomain(model::DBContext& c, const model::User& unassigner,
                                               const model::User& target, const model::Role& role) override {
    auto users = services_.UserService();
    std::optional<model::User> acting;
    if (unassigner.ID != 0) {
      auto a = users->LoadUser(c, unassigner);
      if (!a.ok()) return a.error();
      acting = a->value_or(model::User{});
    }
    auto found = users->LoadUser(c, target);
    if (!found.ok()) return found.error();
    const model::User user = found->value_or(model::User{});
    // Checked before role and domain are loaded, so a missing address gives an empty success even
    // if the role is gone too.
    if (core::strings::TrimSpace(user.Email).empty()) return Email{};
    auto loaded = services_.RoleService()->LoadRole(c, role);
    if (!loaded.ok()) return loaded.error();
    // A role that is gone names no domain, which is not found.
    const model::Role r = loaded->value_or(model::Role{});
    auto d = services_.DomainService()->FindByID(c, r.DomainID);
    if (!d.ok()) return d.error();
    if (!*d) return core::Errorf("domain %d not found", r.DomainID);
    Email e = Templated(user.Email, user.Locale, kRevokeAccessToDomain,
                        Vars({{"domain", (*d)->Name}, {"unassigner", acting ? acting->Title : ""}}));
    TC_CHECK(PublishFrom(c, {e}));
    return e;
  }

 private:
  static std::string Vars(const std::map<std::string, std::string>& v) { return json::Marshal(v); }

  // A shared lock, so that many senders can check at once; SaveBlockedEmail and LoadBlocked take
  // the exclusive one.
  bool Blocked(const std::string& recipient) const {
    core::ReaderLock l(mu_);
    return blocked_.count(Normalize(recipient)) > 0;
  }

  // NextTryTime equals CreateTime, so a new mail is due at once.
  Email NewEmail() const {
    Email e;
    e.CreateTime = clock_.Now();
    e.NextTryTime = e.CreateTime;
    e.SentStatus = "not_sent";
    return e;
  }

  // The locale must match "en" or "ru" exactly; "en-US", for example, gets the English templates
  // and a warning. The returned reference stays valid because the maps are not changed after
  // construction.
  const std::map<int, templateInfo>& Map(const std::string& locale) const {
    auto it = templates_.find(locale);
    if (it != templates_.end()) return it->second;
    log_.With("locale", locale).Warn("No template map for such locale, default locale template map used");
    return templates_.at("en");
  }

  Email Templated(const std::string& recipient, const std::string& locale, Kind k,
                  std::optional<std::string> vars) const {
    Email e = NewEmail();
    e.Recipient = recipient;
    e.TemplateID = Map(locale).at(k).id;
    const std::string& subject = Map(locale).at(k).subject;
    // A prefix "Test" turns "File download" into "Test File download"; without one there is no
    // leading blank.
    e.Subject = prefix_.empty() ? subject : prefix_ + " " + subject;
    e.VarsPayload = std::move(vars);
    return e;
  }

  // Returns the mail as built, also when publishing skipped it because the recipient is blocked.
  core::Result<Email> Send(const ctx::Context& c, const std::string& recipient, const std::string& locale, Kind k,
                           std::optional<std::string> vars) {
    Email e = Templated(recipient, locale, k, std::move(vars));
    if (core::Error err = PublishEmailNotifications(c, {e})) return err;
    return e;
  }

  // Inside a running transaction the mails go out after its commit, never after a rollback.
  core::Error PublishFrom(model::DBContext& c, std::vector<Email> mails) {
    // Outside a transaction there is no commit to wait for, so the mails go out now and the caller
    // sees the error. Inside one, the call returns success before anything is queued. The hook
    // name pads its number to 20 digits because names sort as text: unpadded, 10 would run before
    // 9.
    if (!c.InScope()) return PublishEmailNotifications(c.GetContext(), mails);
    // Context and logger are copied because the hook runs after this call has returned. It also
    // holds this, so the service must still exist when the transaction commits.
    ctx::Context rc = c.GetContext();
    logging::Logger log = c.Log();
    // Hooks run in name order: the sequence keeps the e-mails of one scope in call order.
    c.AfterCommit(core::Sprintf("email:%020d", static_cast<long long>(++hooks_)),
                  [this, rc, log, mails = std::move(mails)] {
                    // The commit is done and no caller is left to take the error, so it is logged.
                    if (core::Error err = PublishEmailNotifications(rc, mails))
                      log.WithError(err).Error("failed publishing emails after commit");
                  });
    return nullptr;
  }

  std::string prefix_, base_;
  logging::Logger log_;
  model::Services& services_;
  // Locale, then Kind, then template id and subject.
  std::map<std::string, std::map<int, templateInfo>> templates_;
  // Mutable because Blocked is const and still has to lock.
  mutable core::SharedMutex mu_;
  // Holds normalised addresses only; an entry added in another form would never match.
  std::set<std::string> blocked_ TC_GUARDED_BY(mu_);
  std::shared_ptr<model::PeriodicalCounter> counter_;
  const core::Clock& clock_;
  // Shared by all transactions, so the numbers within one may have gaps; just their rising order
  // matters.
  std::atomic<long long> hooks_{0};
};

namespace {

// The service reads its template ids from the same section, so the kind needs no service.
bool IsKindOf(const util::config::EmailEnv& cfg, const Email& e, Kind k) {
  // Plain-text domain mails carry no template id and so belong to no kind.
  if (!e.TemplateID) return false;
  // Both languages are tried because the id is compared without knowing the mail's locale.
  return *e.TemplateID == Ids(cfg.TemplatesEn())[k] || *e.TemplateID == Ids(cfg.TemplatesRu())[k];
}

}  // namespace

// Gives other code the counter without showing its class. The pool may be null, in which case
// Count and Reset return an error.
std::shared_ptr<model::PeriodicalCounter> NewDailyCounter(std::shared_ptr<::redis::Pool> pool, std::string prefix,
                                                          const core::Clock& clock) {
  return std::make_shared<dailyCounter>(std::move(pool), std::move(prefix), clock);
}

// The one place that builds a ready service. If the blocklist cannot be read, the caller gets the
// error and no service, rather than one that would mail blocked addresses.
core::Result<std::shared_ptr<model::EmailService>> NewEmailService(model::Services& s, util::config::Config& cfg,
                                                                   const util::URLMap& urls,
                                                                   std::shared_ptr<::redis::Pool> redis,
                                                                   logging::Logger log, const core::Clock& clock) {
  auto svc = std::make_shared<Service>(s, cfg, urls, std::move(redis), std::move(log), clock);
  if (core::Error err = svc->LoadBlocked()) return err;
  return std::shared_ptr<model::EmailService>(svc);
}

// This and the two functions below recognise a mail by its template id, so the configuration
// passed in must hold the ids the mail was made with.
bool IsGrantedAccessToDomain(const util::config::EmailEnv& cfg, const model::Email& e) {
  return IsKindOf(cfg, e, kGrantedAccessToDomain);
}
bool IsRevokeAccessToDomain(const util::config::EmailEnv& cfg, const model::Email& e) {
  return IsKindOf(cfg, e, kRevokeAccessToDomain);
}
bool IsDailyLimitExceeded(const util::config::EmailEnv& cfg, const model::Email& e) {
  return IsKindOf(cfg, e, kDailyLimitExceeded);
}

}  // namespace local_tarvocloud::service::email
