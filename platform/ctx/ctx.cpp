#include "platform/ctx/ctx.h"

#include <atomic>
#include <map>
#include <mutex>

#include "platform/core/mutex.h"

namespace ctx {

namespace {
// Never destroyed: see core::errors::Sentinel.
const core::errors::Sentinel kCanceledSentinel("context canceled");
const core::errors::Sentinel kDeadlineExceededSentinel("context deadline exceeded");
}  // namespace
constinit const core::Error& Canceled = kCanceledSentinel.error;
constinit const core::Error& DeadlineExceeded = kDeadlineExceededSentinel.error;

const Key<std::string>& TextKey(std::string_view name) {
  static core::Mutex mu;
  // Keys and their names live as long as the process.
  static auto* keys TC_PT_GUARDED_BY(mu) = new std::map<std::string, const Key<std::string>*, std::less<>>();
  core::MutexLock lk(mu);
  auto it = keys->find(name);
  if (it != keys->end()) return *it->second;
  const char* n = (new std::string(name))->c_str();
  auto* k = new Key<std::string>{n};
  keys->emplace(std::string(name), k);
  return *k;
}

namespace {
// Small texts only: an id's room, not a large value's.
using keptText = core::KeptBuffers<std::string, struct keptTextTag, 16>;
constexpr size_t kKeptText = 64;
}  // namespace

void TakeTextRoom(std::string& s) { keptText::Take(s); }
void Context::GiveTextRoom(std::string& s) { keptText::Put(s, kKeptText); }

Context::Context() = default;

// What a context's cancel and its node share. The stop source (whose state is an allocation
// of its own) is made when someone first asks for a token: a request's context is seldom asked.
struct CancelState {
  std::atomic<bool> canceled{false};
  core::Mutex mu;
  std::stop_source source TC_GUARDED_BY(mu){std::nostopstate};

  std::stop_token Token() {
    core::MutexLock l(mu);
    if (!source.stop_possible()) {
      source = std::stop_source();
      if (canceled.load()) source.request_stop();
    }
    return source.get_token();
  }
  void Cancel() {
    std::stop_source s(std::nostopstate);
    {
      core::MutexLock l(mu);
      if (canceled.exchange(true)) return;
      s = source;
    }
    // Outside the lock: the callbacks may ask the context for its token.
    if (s.stop_possible()) s.request_stop();
  }
};

void CancelFunc::operator()() const {
  if (state_) state_->Cancel();
}

namespace {
// Blocks of both kept by the thread that lets them go, for the next request's; with a depot, as
// a handler's thread makes a stream's context and the stream's loop may let its cancel go.
constexpr size_t kKept = 64;
using StateAlloc = core::CachedAllocator<CancelState, CancelState, kKept, 4 * kKept>;
}  // namespace

// The node and its link to the parent's cancellation in one allocation. The link goes with the
// node, before the state it points at.
struct Context::CancelNode : Node {
  struct Forward {
    CancelState* to;
    void operator()() const noexcept { to->Cancel(); }
  };
  CancelNode(std::shared_ptr<const Node> p, std::shared_ptr<CancelState> s) : Node(std::move(p)), state(std::move(s)) {
    cancel = state.get();
  }
  std::shared_ptr<CancelState> state;
  std::optional<std::stop_callback<Forward>> link;
};

std::pair<Context, CancelFunc> Context::Cancelable(std::optional<core::Time> deadline, bool link) const {
  // The cancel holds the state only, not the node: a context dropped while its cancel is kept
  // lets go of its parent.
  auto state = std::allocate_shared<CancelState>(StateAlloc());
  auto n =
      std::allocate_shared<CancelNode>(core::CachedAllocator<CancelNode, CancelNode, kKept, 4 * kKept>(), node_, state);
  auto parent_deadline = Deadline();
  if (parent_deadline && (!deadline || parent_deadline->Before(*deadline))) deadline = parent_deadline;
  n->deadline = deadline;
  if (link) {
    std::stop_token parent = StopToken();
    if (parent.stop_possible()) n->link.emplace(std::move(parent), CancelNode::Forward{state.get()});
  }
  return {Context(std::move(n)), CancelFunc(std::move(state))};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return Cancelable(std::nullopt); }
std::pair<Context, CancelFunc> Context::WithCancelUnlinked() const { return Cancelable(std::nullopt, false); }
std::pair<Context, CancelFunc> Context::WithDeadline(core::Time d) const { return Cancelable(d); }
std::pair<Context, CancelFunc> Context::WithTimeout(core::Duration d) const { return Cancelable(core::Now().Add(d)); }

std::stop_token Context::StopToken() const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->cancel) return n->cancel->Token();
  return {};
}

std::optional<core::Time> Context::Deadline() const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->cancel) return n->deadline;
  return std::nullopt;
}

std::optional<core::Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return d->Sub(core::Now());
}

core::Error Context::Err() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (!n->cancel) continue;
    if (n->cancel->canceled.load()) return Canceled;
    if (n->deadline && !core::Now().Before(*n->deadline)) return DeadlineExceeded;
    return {};
  }
  return {};
}

}  // namespace ctx
