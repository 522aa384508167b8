#pragma once
// Go's context: cancellation, an optional deadline and values by key. Passed first
// and explicitly; cheap to copy (a shared node).
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/core/block_cache.h"
#include "platform/core/core.h"

namespace ctx {

extern const core::Error& Canceled;          // "context canceled"
extern const core::Error& DeadlineExceeded;  // "context deadline exceeded"

// A typed key; identity is the object's address: `inline const ctx::Key<Logger> kLogger{"logger"};`
template <class T>
struct Key {
  const char* name;
};

// The one text-valued key of a name in the process: code that knows a key only by its name
// (a setting, a described interface) finds what other code stored under it.
const Key<std::string>& TextKey(std::string_view name);

// Room for a text value about to go into a context. A text value's node gives its room back
// to the thread when it goes, so a value made for every request (its id) takes the last
// one's room here instead of asking the heap.
void TakeTextRoom(std::string& s);

class Context;
struct CancelState;

// Cancels the context it came with, and those made from it; once is enough, and a second
// call, from any thread, does nothing more. Default-made (or set to nullptr) it is empty and
// calling it does nothing. A shared handle, not a closure: a context is made per request, and
// a closure holding what it cancels would take an allocation of its own each time.
class CancelFunc {
 public:
  CancelFunc() = default;
  CancelFunc(std::nullptr_t) {}
  void operator()() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<CancelState> state_;
};

class Context {
 public:
  Context();  // Background
  static Context Background() { return Context(); }

  std::pair<Context, CancelFunc> WithCancel() const;
  // As WithCancel, but the parent's cancellation does not reach the child by itself: for a
  // caller that makes many children of one parent and cancels each of them when the parent is
  // canceled, from one stop callback of its own (a connection's, for its streams). A link per
  // child is a registration on the parent's stop state, whose lock every child's start and end
  // would take. Values and the deadline are the parent's.
  std::pair<Context, CancelFunc> WithCancelUnlinked() const;
  std::pair<Context, CancelFunc> WithDeadline(core::Time deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(core::Duration d) const;
  template <class T>
  Context WithValue(const Key<T>& key, T value) const {
    // The value lives in its node, whose block the thread keeps once it goes: requests add
    // several values each, and the next request's node of a type takes the last one's room.
    auto n = std::allocate_shared<ValueNode<T>>(core::CachedAllocator<ValueNode<T>, ValueNode<T>>(), node_,
                                                std::move(value));
    n->key = &key;
    n->value = &n->v;
    return Context(std::move(n));
  }
  // The nearest value under key, or nullptr.
  template <class T>
  const T* Value(const Key<T>& key) const {
    for (const Node* n = node_.get(); n; n = n->parent.get())
      if (n->key == &key) return static_cast<const T*>(n->value);
    return nullptr;
  }

  // Nil while live; Canceled or DeadlineExceeded once done.
  core::Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<core::Time> Deadline() const;
  // Time left before the deadline (nullopt without one; zero or less when past).
  std::optional<core::Duration> Remaining() const;
  // Requested when the context is canceled (not when its deadline merely passes).
  std::stop_token StopToken() const;

 private:
  struct Node {
    explicit Node(std::shared_ptr<const Node> p) : parent(std::move(p)) {}
    std::shared_ptr<const Node> parent;
    const void* key = nullptr;
    const void* value = nullptr;  // a ValueNode's own
    // cancellation node (a CancelNode): its state, which the node and its cancel share
    CancelState* cancel = nullptr;
    std::optional<core::Time> deadline;
  };
  // Destroyed as what it was made as (the shared pointer's deleter knows the type).
  template <class T>
  struct ValueNode : Node {
    ValueNode(std::shared_ptr<const Node> p, T x) : Node(std::move(p)), v(std::move(x)) {}
    ~ValueNode() {
      if constexpr (std::is_same_v<T, std::string>) GiveTextRoom(v);
    }
    T v;
  };
  static void GiveTextRoom(std::string& s);
  struct CancelNode;
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::pair<Context, CancelFunc> Cancelable(std::optional<core::Time> deadline, bool link = true) const;

  std::shared_ptr<const Node> node_;
};

}  // namespace ctx
