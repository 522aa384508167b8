#pragma once
// One row of a bulk insertion: its table, its columns and their already encoded values; and
// how a failed insertion tells the rows' own refusal from a fault of the store.
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "sharedutil/cast/cast.h"

namespace tarvodata::internal::pkg::storage::bulk {

struct Item {
  std::vector<std::string> Columns;
  // In the order of Columns, each already encoded for its column's type.
  std::vector<sharedutil::cast::Value> Values;
  std::string TableName;
};

// Wrapped around a failure that the rows themselves caused: a value its column cannot take,
// a constraint they break. Any other failure is the store's, and the rows may go again later.
inline const core::Error ErrRowsRefused = core::errors::New("rows refused by the store");

inline bool Refused(const core::Error& err) { return core::errors::Is(err, ErrRowsRefused); }

// The cause, unchanged in its text, marked as the rows' own refusal.
class RowsRefused final : public core::ErrorBase {
 public:
  explicit RowsRefused(core::Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  core::Error Unwrap() const override { return cause_; }
  bool Is(const core::Error& target) const override { return target == ErrRowsRefused; }

 private:
  core::Error cause_;
};

inline core::Error Refusal(core::Error cause) {
  return core::Error(std::make_shared<const RowsRefused>(std::move(cause)));
}

// A failed insertion that had already stored some of its rows: `stored` holds one flag per
// item of the call. Without it a failed insertion stored nothing.
class PartlyStored final : public core::ErrorBase {
 public:
  PartlyStored(core::Error cause, std::vector<bool> stored) : cause_(std::move(cause)), stored(std::move(stored)) {}
  std::string Message() const override { return cause_.Message(); }
  core::Error Unwrap() const override { return cause_; }

 private:
  core::Error cause_;

 public:
  std::vector<bool> stored;
};

}  // namespace tarvodata::internal::pkg::storage::bulk
