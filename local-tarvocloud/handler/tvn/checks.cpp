/*
 * Holds the checks a request of an on-site server passes before its handler: body caps, the form
 * signature and the content signature, along with the errors they answer with. CheckHmac takes the
 * domain id from the path, proves the caller by the signed parameters and then stores the domain
 * in the context. CheckContentSign reads the domain from the context, so a step that sets it has
 * to run first. It also uses up the body, and puts the bytes back for the handler that follows.
 * Refused signatures get a reply without a body, and the reason goes to the request log.
 */
#include <limits>

#include "local-tarvocloud/handler/tvn/internal.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/service/helper/sign.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/crypto/hash.h"
#include "platform/http/engine.h"
#include "platform/io/io.h"

namespace local_tarvocloud::handler::tvn {

namespace helper = service::helper;

int64_t MaxUploadBodySize(util::config::Config& cfg) {
  int64_t v = cfg.App().MaxUploadBodySize;
  // Zero and negative settings select the default of 64 MiB, 67108864 bytes.
  return v > 0 ? v : int64_t{64} << 20;
}

core::Error BodyTooLarge() {
  return util::AsError(std::make_shared<util::Error>("request.body.too.large", "request body too large", 413));
}

Handler NewContentLengthLimit(int64_t limit) {
  return shared::CapBody(limit, [](TVCContext& c, int64_t cap) {
    // Only a declared length above the cap is refused here; one equal to it goes on.
    if (c.Engine()->Request().content_length > cap) c.ResponseJSONError(BodyTooLarge(), true);
  });
}

std::vector<Handler> OpenBody(int64_t cap, std::function<void(TVCContext&, int64_t cap)> handler) {
  Handler step = shared::CapBody(cap, [](TVCContext& c, int64_t cap) {
    // As the binding's refusal of a body that runs past the cap: the same reply, logged alike.
    if (c.Engine()->Request().content_length > cap) c.ResponseJSONError(BodyTooLarge());
  });
  // The order matters: the cap step comes first, and the handler then gets the same cap for its
  // own reading. Both values are captured by copy or move, since the steps outlive this call.
  return {std::move(step), [cap, handler = std::move(handler)](TVCContext& c) { handler(c, cap); }};
}

core::Error BadRequest(const core::Error& err) {
  // An error that already carries a status and key keeps them; any other becomes a 400 with its
  // message as both key and description.
  if (util::AsAppError(err)) return err;
  return util::AsError(std::make_shared<util::Error>(err.Message(), err.Message(), 400));
}

core::Error ParamError(std::string_view name, const core::Error& err) {
  return util::AsError(util::NewValidationError(name, "parameter not valid", err));
}

const model::Domain& AuthenticatedDomain(TVCContext& c) { return c.GetDomainFromContext(); }

// A domain without an owner yields 0.
int64_t DomainOwner(const model::Domain& d) { return d.UserID.value_or(0); }

namespace {

// Reads at most limit bytes and says whether the body had more.
core::Result<std::string> ReadUpTo(io::Reader& r, int64_t limit, bool& over) {
  std::string out;
  char buf[32 << 10];
  over = false;
  while (true) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
    // Tested after the append, so out may run past limit by up to one buffer of 32768 bytes. A
    // body of exactly limit bytes is not over; the next byte makes it so.
    if (static_cast<int64_t>(out.size()) > limit) {
      over = true;
      return out;
    }
  }
}

// A refusal without a body; its text goes to the request log.
void EmptyRefusal(TVCContext& c, int status, std::string_view why) {
  http::Context& ec = *c.Engine();
  ec.Error(core::errors::New(std::string(why)));
  ec.AbortWithStatus(status);
}

}  // namespace

core::Result<std::string> getMmExportFileBody(TVCContext& c, int64_t limit) {
  http::Request& r = c.Engine()->Request();
  bool over = false;
  auto body = ReadUpTo(*r.body, limit, over);
  if (!body.ok()) return util::AsError(std::make_shared<util::Error>("body." + body.error().Message(), "", 400));
  // Comes before the length comparison, because a body that was cut off at the limit has no
  // meaningful size to compare.
  if (over) return BodyTooLarge();
  auto declared = util::GetHeaderInt64Ensure(*c.Engine(), "Content-Length");
  if (!declared.ok()) return ParamError("Content-Length", declared.error());
  // A declared 10 with 9 bytes read gives a 400 whose key ends in "10 vs 9".
  if (*declared != static_cast<int64_t>(body->size())) {
    return util::AsError(std::make_shared<util::Error>(
        core::Sprintf("header and actual body len doesn't match %d vs %d", *declared, body->size()),
        "header and actual body len doesn't match", 400));
  }
  return body;
}

void CheckHmac(TVCContext& c) {
  http::Context& ec = *c.Engine();
  std::string raw = ec.Param("domainId");
  auto id = util::ParseInt64(raw);
  if (!id.ok()) {
    ec.Abort();
    return c.String(400, "can't parse domain id + " + raw);
  }
  http::Request& r = ec.Request();
  if (core::Error err = r.ParseForm()) return EmptyRefusal(c, 400, "form not readable: " + err.Message());
  const auto& params = r.form.map();
  auto [text, sign, err] = helper::ExtractParamsForSign(params);
  if (err) return EmptyRefusal(c, 400, err.Message());

  // Stays empty when the look-up succeeds without finding a domain, which is kept apart from a
  // look-up that fails.
  std::optional<model::Domain> domain;
  core::Error found = c.DoInCurrentContext([&]() -> core::Error {
    domain = TC_TRY(c.Services().DomainService()->FindByID(c, *id));
    return nullptr;
  });
  if (found) {
    // The store's text stays in the log.
    c.Log().WithError(found).Error("form sign: domain look-up failed");
    ec.Abort();
    return c.String(500, "internal server error");
  }
  // An unknown or deleted domain, one without a secret and an empty sign prove nothing, and
  // are refused as a wrong sign is: the reply tells no caller which domain ids exist.
  std::string key = domain ? std::string(domain->Secret.begin(), domain->Secret.end()) : std::string();
  // Calculated even without a domain, then with an empty key, so an unknown id takes the same
  // steps as a wrong sign.
  bool match = crypto::ConstantTimeEqual(sign, helper::CalculateSign(key, text));
  // A match under an empty key counts for nothing, since a caller can calculate that sign without
  // knowing any secret.
  if (!domain || sign.empty() || key.empty() || !match) return EmptyRefusal(c, 400, "sign not valid");
  c.SetDomain(*domain);
}

void CheckContentSign(TVCContext& c) {
  http::Context& ec = *c.Engine();
  // Looked at before the body, so a request without the header is refused without reading it.
  std::string presented = ec.GetHeader("ContentSign");
  if (presented.empty()) return EmptyRefusal(c, 400, "ContentSign.Header not found");
  http::Request& r = ec.Request();
  bool over = false;
  auto body = ReadUpTo(*r.body, kContentSignLimit, over);
  if (!body.ok()) return c.ResponseJSONError(util::NewServerError(body.error()));
  if (over) return EmptyRefusal(c, 400, "upload file size > 5 MB");
  const model::Domain& d = AuthenticatedDomain(c);
  std::string key(d.Secret.begin(), d.Secret.end());
  if (!crypto::ConstantTimeEqual(presented, helper::CalculateSign(key, *body)))
    return EmptyRefusal(c, 400, "contentSign not valid");
  // The reader was drained above; without a new one over the same bytes the handler would find an
  // empty body.
  r.body = std::make_unique<io::StringReader>(std::move(*body));
}

}  // namespace local_tarvocloud::handler::tvn
