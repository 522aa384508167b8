// The three recovery routes of the supplier's API on the service.
#include "platform/core/fmt.h"
#include "tarvodata/internal/app/supplier/recovery/recovery.h"
#include "tarvodata/internal/pkg/auth/claims/claims.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::supplier::recovery {

namespace {

namespace logger = pkg::logger;
namespace ops = rest::restapi::recovery;
namespace models = rest::models;

models::Error Message(std::string text) {
  models::Error e;
  e.Message = std::move(text);
  return e;
}

// A null claims pointer turns into an empty team ID. The routes take the team from the principal
// alone and never from the request's own parameters.
std::string TeamOf(const std::any& principal) {
  const auto* claims = pkg::auth::claims::FromPrincipal(principal);
  return claims ? claims->TeamID : std::string();
}

// TeamID is left out of the reply. The times come back in UTC cut to milliseconds, so a period
// start sent as 20210315T134500.1234567 is answered as 20210315T134500.123.
models::Recovery convertRecovery(const Recovery& r) {
  models::Recovery m;
  m.ID = r.ID;
  m.Count = r.Count;
  m.Offset = r.EventsOffset;
  m.ServerID = r.ServerID;
  m.EventType = r.EventType;
  m.From = FormatTimeText(r.From);
  m.To = FormatTimeText(r.To);
  return m;
}

// Turns each request into one service call and its outcome into a responder. Errors the service
// wraps round a known sentinel become 400 or 404 with their text; for other service errors the
// client sees just "internal server error" and the detail stays in the log.
class Handler {
 public:
  explicit Handler(std::shared_ptr<Service> service) : service_(std::move(service)) {}

  std::unique_ptr<::openapi::Responder> createRecovery(ops::CreateRecoveryParams p, const std::any& principal) {
    // A request with no body is handled as an empty one, so it ends at the first time check below
    // with a 400 and needs no branch of its own.
    const models::RecoveryParams body = p.Recovery.value_or(models::RecoveryParams{});
    const std::string team = TeamOf(principal);
    logger::Log()
        .With("from", body.From)
        .With("to", body.To)
        .With("count", body.Count)
        .With("server_id", body.ServerID)
        .With("event_type", body.EventType.value_or(""))
        .With("team_id", team)
        .Debug("trying to create recovery");
    // Builds the 400 reply for the early exits. For the time texts the client gets a fixed
    // message, and the parser's own error goes to the log.
    auto refuse = [](std::string text) {
      auto r = ops::NewCreateRecoveryBadRequest();
      r->Payload = Message(std::move(text));
      return r;
    };
    auto from = ParseTimeText(body.From);
    if (!from.ok()) {
      logger::Log().WithError(from.error()).Error("failed to create recovery");
      return refuse("failed to parse recovery period start");
    }
    auto to = ParseTimeText(body.To);
    if (!to.ok()) {
      logger::Log().WithError(to.error()).Error("failed to create recovery");
      return refuse("failed to parse recovery period end");
    }
    // Only an end before the start is refused; equal times pass as a period of zero length. The
    // service does not repeat this check.
    if (to->Before(*from)) {
      logger::Log().Error("failed to create recovery");
      return refuse("invalid period");
    }
    // Count and server ID go through unchecked, since the service tests them and reports a bad one
    // as ErrInvalidRecoveryData.
    auto made = service_->CreateRecovery(ctx::Context{}, *from, *to, body.Count, body.ServerID, team, body.EventType);
    if (!made.ok()) {
      logger::Log().WithError(made.error()).Error("failed to create recovery");
      // Is looks through the wrapping, so a count of 0 lands here and its full message, prefix
      // included, goes to the client.
      if (core::errors::Is(made.error(), ErrInvalidRecoveryData)) return refuse(made.error().Message());
      auto r = ops::NewCreateRecoveryInternalServerError();
      r->Payload = Message("internal server error");
      return r;
    }
    auto out = convertRecovery(*made);
    logger::Log().Debug("recovery successfully created");
    // The full record is logged at trace level only, and before the move into the payload below,
    // which would leave nothing to log.
    logger::Log().With("recovery", out).Trace("recovery successfully created");
    auto r = ops::NewCreateRecoveryOK();
    r->Payload = std::move(out);
    return r;
  }

  std::unique_ptr<::openapi::Responder> updateRecovery(ops::UpdateRecoveryEventsOffsetParams p,
                                                       const std::any& principal) {
    const std::string team = TeamOf(principal);
    logger::Log().With("id", p.ID).With("team_id", team).With("offset", p.Offset).Debug("trying to update recovery");
    auto err = service_->UpdateRecovery(ctx::Context{}, p.ID, team, p.Offset);
    // A null error means success, and the reply then has no body: the client does not get the
    // updated record back.
    if (!err) {
      logger::Log().Debug("recovery successfully updated");
      return ops::NewUpdateRecoveryEventsOffsetNoContent();
    }
    logger::Log().WithError(err).Error("failed to update recovery");
    // The service wraps at most one of the two sentinels in an error, so the order of these tests
    // does not matter. A database failure matches neither and falls through to the 500.
    if (core::errors::Is(err, ErrInvalidRecoveryData)) {
      auto r = ops::NewUpdateRecoveryEventsOffsetBadRequest();
      r->Payload = Message(err.Message());
      return r;
    }
    if (core::errors::Is(err, ErrRecoveryNotFound)) {
      auto r = ops::NewUpdateRecoveryEventsOffsetNotFound();
      r->Payload = Message(err.Message());
      return r;
    }
    auto r = ops::NewUpdateRecoveryEventsOffsetInternalServerError();
    r->Payload = Message("internal server error");
    return r;
  }

  std::unique_ptr<::openapi::Responder> getUncompletedRecoveries(ops::GetUncompletedRecoveriesParams p,
                                                                 const std::any& principal) {
    const std::string team = TeamOf(principal);
    std::optional<std::string> type = p.EventType;
    // An event type given but empty counts as not given, so the service sees either no filter or a
    // non-empty one.
    if (type && type->empty()) type.reset();
    logger::Log()
        .With("team_id", team)
        .With("server_id", p.ServerID)
        .With("event_type", type.value_or(""))
        .Debug("trying to get uncompleted recoveries");
    auto list = service_->GetUncompletedRecoveries(ctx::Context{}, p.ServerID, team, type);
    // The service validates nothing on this path, so there is no 400 branch: a failure comes from
    // the repository and is answered with a 500.
    if (!list.ok()) {
      logger::Log().WithError(list.error()).Error("failed to get uncompleted recoveries");
      auto r = ops::NewGetUncompletedRecoveriesInternalServerError();
      r->Payload = Message("internal server error");
      return r;
    }
    models::RecoveryList out;
    out.reserve(list->size());
    // No matching recoveries is still a success: the loop adds nothing and the client gets a 200
    // with an empty list.
    for (const auto& rec : *list) out.emplace_back(convertRecovery(rec));
    logger::Log().Debug("successfully got uncompleted recoveries");
    logger::Log().With("recoveries", out).Trace("successfully got uncompleted recoveries");
    auto r = ops::NewGetUncompletedRecoveriesOK();
    r->Payload = std::move(out);
    return r;
  }

 private:
  std::shared_ptr<Service> service_;
};

}  // namespace

// The three lambdas share one Handler through h, so it and the service live as long as any slot
// keeps its function. Handler has no state besides the service pointer.
void bindApi(rest::restapi::TarvoDataSupplierAPI& api, std::shared_ptr<Service> service) {
  auto h = std::make_shared<Handler>(std::move(service));
  api.RecoveryCreateRecoveryHandler =
      std::make_shared<ops::CreateRecoveryHandlerFunc>([h](ops::CreateRecoveryParams p, const std::any& principal) {
        return h->createRecovery(std::move(p), principal);
      });
  api.RecoveryUpdateRecoveryEventsOffsetHandler = std::make_shared<ops::UpdateRecoveryEventsOffsetHandlerFunc>(
      [h](ops::UpdateRecoveryEventsOffsetParams p, const std::any& principal) {
        return h->updateRecovery(std::move(p), principal);
      });
  api.RecoveryGetUncompletedRecoveriesHandler = std::make_shared<ops::GetUncompletedRecoveriesHandlerFunc>(
      [h](ops::GetUncompletedRecoveriesParams p, const std::any& principal) {
        return h->getUncompletedRecoveries(std::move(p), principal);
      });
}

}  // namespace tarvodata::internal::app::supplier::recovery
