#pragma once
// User events for the permission classifier, an outside service that learns of every user
// created, updated or deleted; best effort, and only when the classifier is switched on.
#include <atomic>
#include <memory>

#include "local-tarvocloud/model/identity_services.h"

namespace local_tarvocloud::service::classifier {

class Service : public model::ClassifierService {
 public:
  explicit Service(model::Services& s) : services_(s) {}
  void SendCreateUser(model::TVCContext& c, const model::User& u) override;
  void SendDeleteUser(model::TVCContext& c, const model::User& u) override;
  void SendUpdateUser(model::TVCContext& c, const model::User& u) override;

 private:
  void Send(model::TVCContext& c, const model::User& u, std::string_view type, std::string_view failure);
  model::Services& services_;
  std::atomic<int64_t> hooks_{0};
};

}  // namespace local_tarvocloud::service::classifier
