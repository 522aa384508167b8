#pragma once
// A listener's connection cap, counted in slots: one slot per connection for as long as the
// connection lives, whoever serves it by then (a connection handed from one server to
// another, a session that took the connection over). Once the cap runs within 10% of full,
// the connections that wait idle for their next request are closed first, so new callers
// get their places from the cheapest connections to lose.
//
//   auto cap = std::make_shared<net::ConnCap>(4096);
//   net::ConnSlot slot = cap->Take([&] { return closed; });    // waits for a place
//   slot.SetShedder([conn] { return conn->CloseIfIdle(); });   // optional
//   if (!cap->Claim(slot, net::ShareKey(host), 256)) ...      // the client's share is full
//   ... the slot goes wherever the connection goes, and is destroyed with it.
#include <functional>
#include <memory>
#include <string>

namespace net {

namespace detail {
struct CapState;
struct CapEntry;
}  // namespace detail

// One place under a ConnCap, given back when destroyed (or by Release). Move-only.
class ConnSlot {
 public:
  ConnSlot() = default;
  ConnSlot(ConnSlot&& o) noexcept = default;
  ConnSlot& operator=(ConnSlot&& o) noexcept {
    if (this != &o) {
      Release();
      e_ = std::move(o.e_);
    }
    return *this;
  }
  ~ConnSlot() { Release(); }
  explicit operator bool() const { return e_ != nullptr; }

  // How the cap, once within 10% of full, closes this slot's connection when it waits idle
  // for its next request: the function closes it then and says so (true), or leaves it and
  // answers false. Called from any thread taking a slot of the cap; it must not block and
  // must not take or give back a slot itself. An empty function: never closed so.
  void SetShedder(std::function<bool()> close_if_idle);
  void Release();

 private:
  friend class ConnCap;
  explicit ConnSlot(std::shared_ptr<detail::CapEntry> e) : e_(std::move(e)) {}
  std::shared_ptr<detail::CapEntry> e_;
};

class ConnCap {
 public:
  // Zero: no cap (every Take gets a place at once).
  explicit ConnCap(size_t cap);
  ~ConnCap();
  ConnCap(const ConnCap&) = delete;
  ConnCap& operator=(const ConnCap&) = delete;

  // A place now, or an empty slot when every place is held.
  ConnSlot TryTake();
  // Waits for a place; an empty slot once stop answers true (it is asked now and then).
  ConnSlot Take(const std::function<bool()>& stop);

  // Counts the slot against its client's share of the cap (key: net::ShareKey of the peer):
  // false, and nothing counted, when the client holds share places already, so that one
  // client cannot take every place. A slot counts for one client at most; share zero: no share.
  bool Claim(ConnSlot& slot, const std::string& client, size_t share);

  size_t InUse() const;
  size_t Cap() const;
  // Places the client holds now.
  size_t HeldBy(const std::string& client) const;

 private:
  std::shared_ptr<detail::CapState> s_;
};

}  // namespace net
