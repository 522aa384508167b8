/*
 * Receives the mail provider's event hook: one handler checks the credentials, the other parses
 * the posted array and stores the addresses of blocking events. The check has to run ahead of
 * HandleEvents, which does not look at credentials itself. A body of the wrong shape is refused as
 * a whole, whereas a single event without a usable address is only logged and passed over.
 */
#include "local-tarvocloud/handler/shared/mail.h"

#include "local-tarvocloud/handler/shared/files_common.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/site_services.h"
#include "platform/core/strings.h"
#include "platform/crypto/hash.h"

namespace local_tarvocloud::handler::shared {

// Kinds are matched exactly, so "Bounce" does not block. A kind that is present but not a string,
// such as a number, does not block either, unlike a missing one.
bool IsBlockingMailEvent(const json::Value& event) {
  const json::Value* kind = event.Find("event");
  if (!kind) return true;
  if (!kind->IsString()) return false;
  const std::string& k = kind->AsString();
  return k == "bounce" || k == "blocked" || k == "spam" || k == "unsub";
}

void MailjetHandler::CheckMailjetHookAuth(TVCContext& c) const {
  auto cred = c.Engine()->Request().BasicAuth();
  if (!cred) return c.ResponseJSONError(AppError("basic auth not specified", "Basic auth not specified", 403));
  // Both compared in full and in constant time, so a guess learns nothing from the timing.
  bool user_ok = crypto::ConstantTimeEqual(cred->username, user_);
  bool password_ok = crypto::ConstantTimeEqual(cred->password, password_);
  // Both comparisons have run by now, so a wrong user name takes the same path as a wrong password
  // and gets the same answer.
  if (user_.empty() || password_.empty() || !user_ok || !password_ok) {
    c.Log().Warn("Basic auth for mailjet not valid");
    return c.ResponseJSONError(AppError("basic auth not valid", "Basic auth not valid", 403));
  }
}

void MailjetHandler::HandleEvents(TVCContext& c) const {
  http::Context& ec = *c.Engine();
  auto body = service::helper::bind_detail::ReadBody(ec.Request(), kDecodedBodyLimit);
  json::Value events;
  core::Error bad = body.ok() ? json::Unmarshal(*body, events) : body.error();
  // A JSON null passes as a delivery without events and ends in a plain 200.
  if (!bad && !events.IsNull() && !events.IsArray()) bad = core::errors::New("events are not an array");
  // The whole array is checked before anything is saved, so one malformed element rejects the
  // delivery with nothing stored.
  if (!bad && events.IsArray())
    for (const auto& e : events.AsArray())
      if (!e.IsNull() && !e.IsObject()) bad = core::errors::New("an event is not an object");
  if (bad) {
    c.Log().WithError(bad).Error("Parsing mailjet events");
    ec.Abort();
    return ec.JSONBytes(400, "null");
  }
  core::Error err = c.DoInCurrentContext([&]() -> core::Error {
    (void)c.GetTx();
    if (!events.IsArray()) return nullptr;
    for (const auto& e : events.AsArray()) {
      // A null event is logged as {}. The text is built up front because the log lines and the
      // stored record both use it.
      std::string raw = json::Marshal(e.IsNull() ? json::Value(json::Value::Object{}) : e);
      const json::Value* email = e.Find("email");
      if (!email) {
        c.Log().With("rawJson", raw).Error("Field email not found in rawEvent");
        continue;
      }
      if (!email->IsString()) {
        c.Log().With("rawJson", raw).Error("Field email not string");
        continue;
      }
      if (!IsBlockingMailEvent(e)) continue;
      (void)services_.EmailService()->SaveBlockedEmail(c, email->AsString(), raw);
    }
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  ec.Status(200);
  // No body is written, so the status has to be sent explicitly.
  ec.Writer().WriteHeaderNow();
}

}  // namespace local_tarvocloud::handler::shared
