#pragma once
// One row of a bulk insertion: its table, its columns and their already encoded values; and
// how a failed insertion tells the rows' own refusal from a fault of the store.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/mutex.h"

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

// Rows of one step of a stream; they stay unchanged while the stream may read them.
using Rows = std::shared_ptr<const std::vector<Item>>;

// A bulk insertion whose rows come while it runs: the store takes the first ones while later
// ones are still being made. What it stores and how it fails are those of one BulkInsert of
// every row added, in order.
class Stream {
 public:
  // Without Finish nothing of it is stored.
  virtual ~Stream() = default;
  // The next rows: `next` runs on the stream's own thread and may wait until they are made;
  // null stands for none.
  virtual void Add(std::function<Rows()> next) = 0;
  // Waits until every row added is written, or the insertion failed.
  virtual core::Error Finish() = 0;
};

// The steps of a stream as its thread takes them: Take waits for the next one, or for the
// end (nullopt: finished or abandoned, which Abandoned tells).
class Feed {
 public:
  void Add(std::function<Rows()> next) {
    {
      core::MutexLock l(mu_);
      steps_.push_back(std::move(next));
    }
    cv_.notify_all();
  }
  void Close(bool abandon) {
    {
      core::MutexLock l(mu_);
      closed_ = true;
      abandoned_ = abandoned_ || abandon;
    }
    cv_.notify_all();
  }
  // The next non-empty rows, or null at the end.
  Rows Take() {
    for (;;) {
      std::function<Rows()> next;
      {
        core::MutexLock l(mu_);
        cv_.wait(l, [&]() TC_REQUIRES(mu_) { return abandoned_ || closed_ || !steps_.empty(); });
        if (abandoned_ || steps_.empty()) return nullptr;
        next = std::move(steps_.front());
        steps_.pop_front();
      }
      if (Rows r = next(); r && !r->empty()) return r;
    }
  }
  bool Abandoned() {
    core::MutexLock l(mu_);
    return abandoned_;
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<Rows()>> steps_ TC_GUARDED_BY(mu_);
  bool closed_ TC_GUARDED_BY(mu_) = false;
  bool abandoned_ TC_GUARDED_BY(mu_) = false;
};

}  // namespace tarvodata::internal::pkg::storage::bulk
