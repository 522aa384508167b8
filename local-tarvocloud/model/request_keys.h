#pragma once
// The keys of the values a request carries, each declared here once with its text and the
// type of its value. The engine context's key map, a TVCContext's own keys (background work
// has no engine) and the request's attributes (read by the request logger once the engine has
// returned) are all looked up by a key's text; the request id's text is that of the context
// key every log helper and error reply reads (logging::kRequestIDKey).
//
// The keys are constants that any thread reads. A look-up of a key that holds nothing of its
// type gives null, never an error; a store looked up belongs to the request's own thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "local-tarvocloud/model/context_fwd.h"
#include "platform/ctx/ctx.h"
#include "platform/log/log.h"

namespace local_tarvocloud::model {

template <class T>
struct RequestKey {
  using Value = T;
  std::string_view text;
  // A store keyed by text takes the key where it takes the text.
  constexpr operator std::string_view() const { return text; }
};

inline constexpr RequestKey<std::string> kXRequestIDKey{logging::kRequestIDKeyText};
inline constexpr RequestKey<User> kAuthenticatedUserKey{"AuthenticatedUserKey"};
inline constexpr RequestKey<int64_t> kAuthenticatedUserIDKey{"AuthenticatedUserIDKey"};
inline constexpr RequestKey<Domain> kAuthenticatedDomainKey{"AuthenticatedDomainKey"};
inline constexpr RequestKey<int64_t> kAuthenticatedDomainIDKey{"AuthenticatedDomainIDKey"};
inline constexpr RequestKey<DomainNode> kLoadedNodeKey{"LoadedNodeKey"};
inline constexpr RequestKey<FaceListDescription> kAuthenticatedFaceListKey{"AuthenticatedFaceListKey"};
inline constexpr RequestKey<LPRList> kAuthenticatedLPRListKey{"AuthenticatedLPRListKey"};
// The request's TVCContext, made by the first handler of a chain that needs one.
inline constexpr RequestKey<std::shared_ptr<TVCContext>> kTVCContextKey{"TARVOCLOUD_CONTEXT"};
// Set between finding a signed request's domain and checking its signature: the domain is
// named, not yet proven.
inline constexpr RequestKey<bool> kSignaturePendingKey{"helper.signaturePending"};

// The on-site credentials the tunnel's relay carries in a request's own context (values by
// key object, not by text).
inline const ctx::Key<std::string> kTVNLoginKey{"tvnLogin"};
inline const ctx::Key<std::string> kTVNPasswordKey{"tvnPassword"};
inline const ctx::Key<std::string> kTVNTokenKey{"tvnToken"};

// The value under key in a store looked up by text (the engine's context, a TVCContext, the
// request's attributes); null when there is none of the key's type.
template <class Store, class T>
const T* Lookup(const Store& s, const RequestKey<T>& key) {
  return s.template Value<T>(key.text);
}

// Stores v under key in the engine's context or the request's attributes.
template <class Store, class T>
void Keep(Store& s, const RequestKey<T>& key, std::type_identity_t<T> v) {
  s.Set(std::string(key.text), std::move(v));
}

}  // namespace local_tarvocloud::model
