#pragma once
// Records that have an id, and lists of them, as the queries by id and the tunnel client
// read them.
//
// Plain records and views: nothing here looks a record up (an absent record is IsNil); a
// list belongs to whoever holds it and is read by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace local_tarvocloud::model {

// A reference to a record that may be absent.
class IDGetter {
 public:
  virtual ~IDGetter() = default;
  virtual int64_t GetID() const = 0;
  virtual bool IsNil() const = 0;
};

// A list of records with ids; GetID takes a position below Len.
class IDGettersList {
 public:
  virtual ~IDGettersList() = default;
  virtual int64_t GetID(int i) const = 0;
  virtual int Len() const = 0;
};

// The ids of the list, in its order.
std::vector<int64_t> GetIDs(const IDGettersList& list);

}  // namespace local_tarvocloud::model
