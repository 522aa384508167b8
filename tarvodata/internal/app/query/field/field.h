#pragma once
// The values one event field takes for a caller: read from the caller's own events (the
// display value of each key's latest event, with translations), or asked of the owner of
// values that live outside the events (sites, domains, cameras, lists, point-of-sale
// functions).
#include <memory>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/dyn/fields.h"
#include "sharedutil/cast/cast.h"
#include "tarvodata/internal/app/query/query/query.h"
#include "tarvodata/internal/pkg/client/vmsmanager/vmsmanager.h"

namespace tarvodata::internal::app::query::field {

namespace engine = pkg::engine;

struct Field {
  sharedutil::cast::Value Key;
  sharedutil::cast::Value Value;
  std::string Translation;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("key", &Field::Key), dyn::F("value", &Field::Value, dyn::kOmitEmpty),
                           dyn::F("translation", &Field::Translation, dyn::kOmitEmpty));
  }
};

extern const core::Error ErrFieldNotFound;            // "field not found"
extern const core::Error ErrInvalidFieldType;         // "invalid field type"
extern const core::Error ErrParentValueNotSpecified;  // "parent field value not specified"

struct Values {
  std::vector<Field> fields;
  int64_t total = 0;
};

class Service {
 public:
  Service(std::shared_ptr<app::query::query::Engine> engine, std::shared_ptr<pkg::test::client::DictionaryClient> dict,
          std::shared_ptr<pkg::client::tarvonet::RestClient> cloud,
          std::shared_ptr<pkg::client::vmsmanager::RestClient> vms, std::string vendor)
      : queryEngine_(std::move(engine)),
        dictClient_(std::move(dict)),
        tvnClient_(std::move(cloud)),
        vmsManagerClient_(std::move(vms)),
        vendor_(std::move(vendor)) {}

  // The filter gets clauses appended: the caller passes one made for the call.
  core::Result<Values> GetDictionaryFieldValues(const std::string& team_name, const std::string& name,
                                                const std::string& token, const std::string& lang,
                                                const std::string& parent, engine::Filter filter) const;
  core::Result<Values> GetNonDictionaryFieldValues(const std::string& type, const std::string& name,
                                                   const std::string& parent, const std::string& lang,
                                                   engine::Filter filter) const;

 private:
  std::shared_ptr<app::query::query::Engine> queryEngine_;
  std::shared_ptr<pkg::test::client::DictionaryClient> dictClient_;
  std::shared_ptr<pkg::client::tarvonet::RestClient> tvnClient_;
  std::shared_ptr<pkg::client::vmsmanager::RestClient> vmsManagerClient_;
  std::string vendor_;
};

}  // namespace tarvodata::internal::app::query::field
