/*
 * Inserts confirmation tokens, looks them up and marks them used, through whichever Queryer the
 * caller passes, so the caller decides what transaction a statement belongs to.
 */
#include "local-tarvocloud/service/confirm/store.h"

#include "local-tarvocloud/model/more_fields.h"
#include "platform/db/db.h"

namespace local_tarvocloud::service::confirm::store {

core::Result<int64_t> insertToken(db::Queryer& q, const model::TokenConfirm& t, const std::string& sealed_password) {
  int64_t id = 0;
  // Values are bound by position, so columns and arguments must keep the same order.
  TC_CHECK(q.QueryRow("INSERT INTO token_confirm (create_time, ttl, email, password, phone_number, token, "
                      "token_type, token_status, locale) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
                      t.Created, t.TTL, t.Email, sealed_password, t.PhoneNumber, t.Token, t.TokenType, t.TokenStatus,
                      t.Locale)
               .Scan(id));
  return id;
}

core::Result<std::vector<model::TokenConfirm>> findByTokenAndType(db::Queryer& q, const std::string& token,
                                                                  const std::string& token_type) {
  return db::Select<model::TokenConfirm>(q, "SELECT * FROM token_confirm WHERE token = $1 AND token_type = $2", token,
                                         token_type);
}

core::Result<std::vector<model::TokenConfirm>> findByEmail(db::Queryer& q, const std::string& email) {
  return db::Select<model::TokenConfirm>(q, "SELECT * FROM token_confirm WHERE email = $1", email);
}

core::Result<bool> markUsed(db::Queryer& q, int64_t id, const std::string& status, core::Time used) {
  // The test for an unused token and the write are one statement, so of two callers with the same
  // token only one changes a row and gets true. An unknown id gives false too.
  auto r = TC_TRY(q.Exec("UPDATE token_confirm SET token_status = $1, use_time = $2 WHERE id = $3 AND use_time IS NULL",
                         status, used, id));
  return r.RowsAffected() > 0;
}

}  // namespace local_tarvocloud::service::confirm::store
