#pragma once
// The statements on the table "token_confirm". Tokens are never deleted: a used one has a use
// time. Passwords reach these functions sealed. Look-ups that find nothing give an empty list,
// not an error.
#include <string>
#include <vector>

#include "local-tarvocloud/model/more.h"

namespace db {
class Queryer;
}

namespace local_tarvocloud::service::confirm::store {

// The new row's id; the password column takes sealed_password in place of t.Password.
core::Result<int64_t> insertToken(db::Queryer& q, const model::TokenConfirm& t, const std::string& sealed_password);
core::Result<std::vector<model::TokenConfirm>> findByTokenAndType(db::Queryer& q, const std::string& token,
                                                                  const std::string& token_type);
// Compared as given: callers pass the address in lower case.
core::Result<std::vector<model::TokenConfirm>> findByEmail(db::Queryer& q, const std::string& email);
// Whether the token was still unused; only then are its status and use time set.
core::Result<bool> markUsed(db::Queryer& q, int64_t id, const std::string& status, core::Time used);

}  // namespace local_tarvocloud::service::confirm::store
