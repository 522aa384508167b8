/*
 * Turns replies of the cloud's REST operations into plain records and remembers them by key. A
 * cached method builds a key, and the memo either returns what it holds or runs the operation
 * through cloud_, after which Keep stores the payload with its type erased. As brings the type
 * back, and the method copies the payload into fresh records for its caller. One memo serves all
 * the cached methods, so the text of a key must settle which payload type lies under it. Face
 * previews skip the memo. NewRestClient splits the cloud's URL into the parts the transport takes.
 */
#include "tarvodata/internal/pkg/client/tarvonet/tarvonet.h"

#include <utility>

#include "platform/core/fmt.h"
#include "platform/http/client.h"
#include "platform/openapi/httpapi/httpapi.h"
#include "platform/url/url.h"
#include "tarvodata/internal/pkg/client/rest/tarvonet/client/client.h"
#include "tarvodata/internal/pkg/client/rest/tarvonet/client/client_lpr.h"
#include "tarvodata/internal/pkg/client/rest/tarvonet/client/client_tarvo_net.h"
#include "tarvodata/internal/pkg/memoizer/lru_memoizer.h"

namespace tarvodata::internal::pkg::client::tarvonet {

namespace {

namespace wire = ::tarvodata::internal::pkg::client::rest::tarvonet;
namespace tn = wire::client::tarvo_net;
namespace lpr = wire::client::lpr;

// The user's token as the cloud's backend routes take it.
class bearerToken final : public openapi::AuthInfoWriter {
 public:
  explicit bearerToken(const std::string& token) : value_(core::Sprintf("Bearer %s", token)) {}
  core::Error AuthenticateRequest(openapi::ClientRequest& req, const openapi::Registry&) const override {
    return req.SetHeaderParam("Authorization", {value_});
  }

 private:
  std::string value_;
};

// What the memo keeps: one operation's success record, only read once stored.
using Cached = std::shared_ptr<const void>;

// Copies the payload out of the reply and drops its type, so that one memo can hold replies of
// different operations. An error passes through unchanged. T must be the type that As later names
// for the same key, because nothing records it.
template <class T, class R>
core::Result<Cached> Keep(core::Result<std::shared_ptr<R>> r) {
  if (!r.ok()) return r.error();
  return Cached(std::make_shared<const T>((*r)->Payload));
}

// The cast is unchecked: a T other than the one given to Keep is undefined behaviour. The
// reference points into the cached object, so the caller must hold its Cached for as long as it
// reads.
template <class T>
const T& As(const Cached& c) {
  return *static_cast<const T*>(c.get());
}

std::vector<DetectorItemList> FaceLists(
    const std::optional<std::vector<std::optional<wire::models::FacesList>>>& entries) {
  std::vector<DetectorItemList> out;
  if (!entries) return out;
  for (const auto& e : *entries) {
    // An entry without a faceList object is dropped, but an empty object still makes a record.
    // From one full entry, one without faceList and one with an empty faceList come two records,
    // the second with an empty ID and Name.
    if (!e || !e->FaceList) continue;
    out.push_back({e->FaceList->VmsID.value_or(""), e->FaceList->Name.value_or("")});
  }
  return out;
}

// A template because the by-user-id and by-token operations have item types of their own; both
// need an LprList with VmsID and Name.
template <class Item>
std::vector<DetectorItemList> LPRLists(const std::vector<std::optional<Item>>& items) {
  std::vector<DetectorItemList> out;
  for (const auto& i : items) {
    if (!i || !i->LprList) continue;
    out.push_back({i->LprList->VmsID, i->LprList->Name});
  }
  return out;
}

class restClient final : public RestClient {
 public:
  restClient(openapi::httpapi::TransportConfig config, const core::Clock& clock)
      : transport_(openapi::httpapi::NewTransport(std::move(config), &http_)),
        cloud_(wire::client::New(transport_.get())),
        memo_(kAnswerLifetime, kFailureLifetime, clock) {}

  core::Result<std::vector<DetectorItemList>> GetFacesListsByUserID(int64_t user_id) override {
    using P = std::optional<tn::GetFacesListsByUserIDOKBody>;
    // User 7 gets the key FaceLists_7. Both this method and GetLPRListsByUserID send no token,
    // just the user id.
    auto r = memo_.Memoize(core::Sprintf("FaceLists_%d", user_id), [&]() {
      return Keep<P>(cloud_.TarvoNet->GetFacesListsByUserID(tn::NewGetFacesListsByUserIDParams().WithUserID(user_id)));
    });
    if (!r.ok()) return r.error();
    const P& p = As<P>(*r);
    // p refers into the object held by r, which therefore has to live until the records are
    // copied. A missing body or a missing resultObject both become an empty list, not an error.
    return FaceLists(p ? p->ResultObject : std::nullopt);
  }

  core::Result<std::vector<DetectorItemList>> GetFacesLists(const std::string& token) override {
    using P = std::optional<tn::GetFacesListsOKBody>;
    // Token keys are named apart from user-id keys: a token of digits is no user id.
    auto r = memo_.Memoize(core::Sprintf("FaceListsToken_%s", token), [&]() {
      // The operation takes auth by pointer, so it is built inside the lambda and lives until the
      // call returns.
      bearerToken auth(token);
      return Keep<P>(cloud_.TarvoNet->GetFacesLists(tn::NewGetFacesListsParams(), &auth));
    });
    if (!r.ok()) return r.error();
    const P& p = As<P>(*r);
    return FaceLists(p ? p->ResultObject : std::nullopt);
  }

  core::Result<std::vector<DetectorItemList>> GetLPRListsByUserID(int64_t user_id) override {
    using P = std::vector<std::optional<lpr::GetLPRListsByUserIDOKBodyItems0>>;
    auto r = memo_.Memoize(core::Sprintf("LPRLists_%d", user_id), [&]() {
      return Keep<P>(cloud_.Lpr->GetLPRListsByUserID(lpr::NewGetLPRListsByUserIDParams().WithUserID(user_id)));
    });
    if (!r.ok()) return r.error();
    return LPRLists(As<P>(*r));
  }

  core::Result<std::vector<DetectorItemList>> GetLPRLists(const std::string& token) override {
    using P = std::vector<std::optional<lpr::GetLPRListsByUserOKBodyItems0>>;
    auto r = memo_.Memoize(core::Sprintf("LPRListsToken_%s", token), [&]() {
      bearerToken auth(token);
      return Keep<P>(cloud_.Lpr->GetLPRListsByUser(lpr::NewGetLPRListsByUserParams(), &auth));
    });
    if (!r.ok()) return r.error();
    return LPRLists(As<P>(*r));
  }

  core::Result<std::vector<FacePreview>> GetFacesPreviews(const std::optional<std::vector<std::string>>& ids) override {
    // An absent list and an empty one differ on the wire: nullopt is sent as a JSON null for
    // vmsIDs.
    auto r = cloud_.TarvoNet->GetFacesPreviews(
        tn::NewGetFacesPreviewsParams().WithFacePreviewParams(wire::models::FaceIDList{.VmsIDs = ids}));
    if (!r.ok()) return r.error();
    std::vector<FacePreview> out;
    const auto& p = (*r)->Payload;
    if (!p || !p->FacePreviews) return out;
    for (const auto& f : *p->FacePreviews) {
      if (!f) continue;
      // Each preview gets a FaceMetaInfo of its own, and the preview link is stored twice: as
      // PreviewLink and as the meta's ThumbnailURL.
      auto meta = std::make_shared<FaceMetaInfo>(FaceMetaInfo{
          .Name = f->Name.value_or(""),
          .Comment = f->Comment.value_or(""),
          .Surname = f->Surname,
          .Title = f->Title,
          .AdditionalComment = f->AdditionalComment,
          .Department = f->Department,
          .Gender = f->Gender,
          .Age = f->Age,
          .ThumbnailURL = f->PreviewLink.value_or(""),
      });
      out.push_back({f->VmsID.value_or(""), f->PreviewLink.value_or(""), std::move(meta)});
    }
    return out;
  }

  core::Result<std::vector<Domain>> GetDomains(const std::string& token) override {
    using P = std::optional<tn::GetDomainsOKBody>;
    auto r = memo_.Memoize(core::Sprintf("domains_%s", token), [&]() {
      bearerToken auth(token);
      return Keep<P>(cloud_.TarvoNet->GetDomains(tn::NewGetDomainsParams(), &auth));
    });
    if (!r.ok()) return r.error();
    const P& p = As<P>(*r);
    std::vector<Domain> out;
    if (!p || !p->Domains) return out;
    for (const auto& item : *p->Domains) {
      // An entry whose domain object is missing is skipped; one with an empty object is kept as ID
      // 0 with empty texts.
      if (!item || !item->Domain) continue;
      const auto& d = *item->Domain;
      out.push_back({d.DomainID.value_or(0), d.Name.value_or(""), d.Status.value_or("")});
    }
    return out;
  }

  core::Result<std::map<std::string, Camera>> GetDomainCameras(int64_t domain_id, const std::string& token) override {
    using P = std::vector<std::optional<wire::models::DomainCamera>>;
    // The token is part of the key: the cloud answers with what this user may see.
    auto r = memo_.Memoize(core::Sprintf("domain_cameras_%d_%s", domain_id, token), [&]() {
      bearerToken auth(token);
      return Keep<P>(cloud_.TarvoNet->GetDomainCameras(tn::NewGetDomainCamerasParams().WithDomainID(domain_id), &auth));
    });
    if (!r.ok()) return r.error();
    std::map<std::string, Camera> out;
    for (const auto& c : As<P>(*r)) {
      // The access point is the key of the result, so a camera without one has no place in the map
      // and is left out.
      if (!c || !c->AccessPoint || c->AccessPoint->empty()) continue;
      // Assignment, unlike insert, replaces an earlier camera: ap1 with display id 1 and then ap1
      // with display id 4 leaves the second. GroupID and GroupName are not filled here and stay
      // empty.
      out[*c->AccessPoint] = Camera{.AccessPoint = *c->AccessPoint,
                                    .DisplayID = c->DisplayID.value_or(""),
                                    .DisplayName = c->DisplayName.value_or("")};
    }
    return out;
  }

  core::Result<std::vector<DomainField>> GetDomainFields(int64_t domain_id) override {
    using P = std::vector<std::optional<wire::models::DomainField>>;
    auto r = memo_.Memoize(core::Sprintf("DomainFields%d", domain_id), [&]() {
      return Keep<P>(cloud_.TarvoNet->GetDomainFields(tn::NewGetDomainFieldsParams().WithDomainID(domain_id)));
    });
    if (!r.ok()) return r.error();
    std::vector<DomainField> out;
    for (const auto& f : As<P>(*r)) {
      if (!f) continue;
      // Value stays a JSON value, so a null or a text reaches the caller as the cloud sent it.
      out.push_back({f->ID, f->Name, f->Value});
    }
    return out;
  }

 private:
  // The order of these members matters. http_ is built before the transport that points to it, the
  // transport before the cloud client that uses it, and destruction runs the other way round.
  http::Client http_;
  std::unique_ptr<openapi::ClientTransport> transport_;
  wire::client::TarvoCloud cloud_;
  memoizer::LRUMemoizer<Cached> memo_;
};

}  // namespace

core::Result<std::shared_ptr<RestClient>> NewRestClient(std::string_view cloud_url, const core::Clock& clock) {
  auto u = url::Parse(cloud_url);
  if (!u.ok()) return u.error();
  // The path stays escaped as it was given and becomes the prefix of each operation's own path:
  // with a base path of /cloud, the domains request goes to /cloud/api/v3/tvc-backend/domains.
  openapi::httpapi::TransportConfig config{.host = u->host, .base_path = u->EscapedPath(), .schemes = {u->scheme}};
  return std::shared_ptr<RestClient>(std::make_shared<restClient>(std::move(config), clock));
}

}  // namespace tarvodata::internal::pkg::client::tarvonet
