#pragma once
// Caches the outcome of expensive look-ups (value and error, each with a lifetime of
// its own) under a text key; concurrent questions for one key cause one look-up.
#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/core.h"

namespace local_tarvocloud::util::memoize {

// What a loading function answered: a value (possibly empty) and an error (possibly nil).
struct Outcome {
  std::any value;
  core::Error err;
};

struct OutcomeWithTTL {
  std::any value;
  core::Duration ttl;
  core::Error err;
};

using OnDelete = std::function<void(const std::any& value, const core::Error& err)>;

class Memoizer {
 public:
  // Bounds of the store.
  static constexpr size_t kMaxEntries = 5000;
  static constexpr size_t kSweep = 500;

  Memoizer(core::Duration value_expiration, core::Duration err_expiration, OnDelete on_delete,
           const core::Clock& clock);
  ~Memoizer();

  // The live entry's outcome, or the outcome of load (run once for all concurrent
  // callers of the key), stored for the value or error lifetime when that is > 0.
  Outcome Memoize(std::string_view key, const std::function<Outcome()>& load);
  // As Memoize, with the lifetime chosen by load.
  Outcome MemoizeWithTTL(std::string_view key, const std::function<OutcomeWithTTL()>& load);
  // The live entry's outcome; empty value and nil error when there is none.
  Outcome Get(std::string_view key) const;
  // Removes the entry. A load of the key that is running now does not store its
  // result, so an answer revoked here is not cached again.
  void Delete(std::string_view key);
  // Removes every entry without calling the delete callback.
  void Clear();
  size_t Size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<Memoizer> NewMemoizer(core::Duration value_expiration, core::Duration err_expiration,
                                      const core::Clock& clock = core::SystemClock());
std::shared_ptr<Memoizer> NewMemoizerOnDelete(core::Duration value_expiration, core::Duration err_expiration,
                                              OnDelete on_delete, const core::Clock& clock = core::SystemClock());

}  // namespace local_tarvocloud::util::memoize
