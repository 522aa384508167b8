#include "platform/ctx/ctx.h"

#include <map>
#include <mutex>

#include "platform/core/mutex.h"

namespace ctx {

const core::Error Canceled = core::errors::New("context canceled");
const core::Error DeadlineExceeded = core::errors::New("context deadline exceeded");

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

Context::Context() = default;

// The node, its source and its link to the parent's cancellation in one allocation: a context
// is made per request. The link goes with the node, before the source it points at.
struct Context::CancelNode : Node {
  struct Forward {
    std::stop_source* to;
    void operator()() const noexcept { to->request_stop(); }
  };
  explicit CancelNode(std::shared_ptr<const Node> p) : Node(std::move(p)) { source = &own; }
  std::stop_source own;
  std::optional<std::stop_callback<Forward>> link;
};

std::pair<Context, CancelFunc> Context::Cancelable(std::optional<core::Time> deadline, bool link) const {
  // Its block is kept by the thread that lets it go, for the next request's.
  auto n = std::allocate_shared<CancelNode>(core::CachedAllocator<CancelNode, CancelNode>(), node_);
  auto parent_deadline = Deadline();
  if (parent_deadline && (!deadline || parent_deadline->Before(*deadline))) deadline = parent_deadline;
  n->deadline = deadline;
  if (link) {
    std::stop_token parent = StopToken();
    if (parent.stop_possible()) n->link.emplace(std::move(parent), CancelNode::Forward{&n->own});
  }
  // The cancel holds the source's state only, not the node: as before, a context dropped while
  // its cancel is kept lets go of its parent.
  CancelFunc cancel = [source = n->own]() mutable { source.request_stop(); };
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithCancel() const { return Cancelable(std::nullopt); }
std::pair<Context, CancelFunc> Context::WithCancelUnlinked() const { return Cancelable(std::nullopt, false); }
std::pair<Context, CancelFunc> Context::WithDeadline(core::Time d) const { return Cancelable(d); }
std::pair<Context, CancelFunc> Context::WithTimeout(core::Duration d) const { return Cancelable(core::Now().Add(d)); }

std::stop_token Context::StopToken() const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->source) return n->source->get_token();
  return {};
}

std::optional<core::Time> Context::Deadline() const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->source) return n->deadline;
  return std::nullopt;
}

std::optional<core::Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  return d->Sub(core::Now());
}

core::Error Context::Err() const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (!n->source) continue;
    if (n->source->stop_requested()) return Canceled;
    if (n->deadline && !core::Now().Before(*n->deadline)) return DeadlineExceeded;
    return {};
  }
  return {};
}

}  // namespace ctx
