#pragma once
#include <memory>
#include <string>

#include "platform/db/db.h"
#include "uploader/repository.h"

namespace uploader::internal::repository {

// The PostgreSQL store over the cloud's database; checks that the server answers.
core::Result<std::unique_ptr<Repository>> NewPostgresRepository(const std::string& url);
std::unique_ptr<Repository> NewPostgresRepositoryOnPool(std::shared_ptr<db::Pool> pool);

}  // namespace uploader::internal::repository
