/*
 * Runs the SQL for domains and the rows tied to them: add requests, custom fields, nodes,
 * subscriptions, armed-mode periods, tunnel devices, nonces and connection keys. The functions
 * work on the Queryer they are handed and open no transaction, so the caller decides what commits
 * together and how long the advisory locks are held. Domains and nodes are dropped by a time in
 * history_time, not by DELETE, so a read that is to skip dropped rows must filter on that column
 * itself. Small text builders share the column lists and number the parameters, while values
 * travel separately as arguments. The one state kept between calls is the text of two armed-mode
 * statements, built on first use.
 */
#include "local-tarvocloud/service/domain/store.h"

#include "local-tarvocloud/dao/dao.h"
#include "local-tarvocloud/model/domains_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/service/domain/store_columns.h"
#include "platform/core/strings.h"
#include "platform/db/db.h"
#include "platform/db/find.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::service::domain::store {

// Ties the members of the request to the column names that findOpenAddDomainRequest selects; a
// column added to that SELECT needs its entry here. The pointer parameter is unnamed and serves to
// choose the overload by type.
constexpr auto FieldTable(const AddDomainRequest*) {
  using R = AddDomainRequest;
  using dyn::F;
  using dyn::kNoJSON;
  // kNoJSON stands at each member, the secret included, so this table gives none of them a JSON
  // name.
  return std::make_tuple(F("", &R::ID, kNoJSON, "id"), F("", &R::UserID, kNoJSON, "user_id"),
                         F("", &R::UUID, kNoJSON, "uuid"), F("", &R::DomainName, kNoJSON, "domain_name"),
                         F("", &R::PubB, kNoJSON, "pub_b"), F("", &R::Secret, kNoJSON, "secret"),
                         F("", &R::CreateTime, kNoJSON, "create_time"), F("", &R::UseTime, kNoJSON, "use_time"));
}

namespace {

using model::Domain;

// The text in rest is appended as it stands, so callers pass fixed SQL that uses the alias d and
// hand values over as $n arguments. No filter on history_time is added here; each caller states
// whether dropped domains count.
std::string DomainSelect(std::string_view rest) {
  return "SELECT " + std::string(columns::kDomain) + " FROM domain d " + std::string(rest);
}

// Whether the domain's installation holds its latest security change, as the lists read it.
constexpr std::string_view kSecuritySyncedColumn =
    "EXISTS (SELECT 1 FROM tvn_sync_security s WHERE s.domain_id = d.id AND s.domain_version >= s.sync_version) AS "
    "security_synced";

// The role, the domain and its armed flag, as the lists and the detail view read them.
std::string DomainWithRoleColumns() {
  // The caller's FROM must supply the aliases r for role and d for domain. The quotes around
  // role.id and role.name make the dot part of the column name and keep these apart from the
  // domain's own id and name. A domain counts as armed while it has a period without a
  // turned_off_time.
  return "r.id AS \"role.id\", r.name AS \"role.name\", " + std::string(columns::kDomain) +
         ", EXISTS (SELECT 1 FROM tvn_sync_armed_mode am WHERE am.domain_id = d.id AND am.turned_off_time IS NULL) "
         "AS armed_mode";
}

// Needs domain_fields under the alias df; a value column is added separately by
// listFieldsWithValues.
constexpr std::string_view kFieldColumns = "df.id, df.name, df.type, df.description, df.required, df.enum_values";

// The id is named separately because TvnSyncArmedModeColumns holds just the columns that are
// written, the ones ArmedModeArgs has values for.
std::string ArmedModeSelect(std::string_view rest) {
  return "SELECT id, " + core::strings::Join(model::TvnSyncArmedModeColumns, ", ") + " FROM tvn_sync_armed_mode " +
         std::string(rest);
}

// The values of a period in the order of TvnSyncArmedModeColumns.
std::vector<db::Arg> ArmedModeArgs(const model::TvnSyncArmedMode& a) {
  // The position in this list is the parameter number: the domain is $1, the turned-on time $2,
  // and so on to $9. Both armed-mode writes count on that, so a new or moved column must change
  // here and in TvnSyncArmedModeColumns together. An unset optional is passed as an empty Arg,
  // which keeps its place in the numbering.
  return {db::Arg(a.DomainID),
          db::Arg(a.TurnedOnTime),
          db::Arg(a.TurnedOnUserID),
          db::Arg(a.TurnedOnStatus),
          a.TurnedOnSyncTime ? db::Arg(*a.TurnedOnSyncTime) : db::Arg(),
          a.TurnedOffTime ? db::Arg(*a.TurnedOffTime) : db::Arg(),
          a.TurnedOffUserID ? db::Arg(*a.TurnedOffUserID) : db::Arg(),
          a.TurnedOffStatus ? db::Arg(*a.TurnedOffStatus) : db::Arg(),
          a.TurnedOffSyncTime ? db::Arg(*a.TurnedOffSyncTime) : db::Arg()};
}

// "c = $first, ..." over the columns from position `from` on, numbered from `first`.
std::string Sets(size_t from, int first) {
  std::string out;
  const auto& cols = model::TvnSyncArmedModeColumns;
  for (size_t i = from; i < std::size(cols); i++) {
    if (i > from) out += ", ";
    out += std::string(cols[i]) + " = $" + std::to_string(first + static_cast<int>(i - from));
  }
  return out;
}

// "(row), (row), ..." with one row of three marks a item, numbered on from the marks
// before; add puts each item's three values into args.
template <class T, class F>
std::string ValueRows(const std::vector<T>& items, const char* row, std::vector<db::Arg>& args, F add) {
  std::string out;
  for (const auto& it : items) {
    // The size is read before add runs, so it is the number of marks already used. add must append
    // exactly three arguments, or the marks of the following rows point at the wrong values.
    size_t i = args.size();
    if (!out.empty()) out += ", ";
    out += core::Sprintf(row, i + 1, i + 2, i + 3);
    add(it);
  }
  return out;
}

}  // namespace

// ---- domains ----

core::Result<std::optional<Domain>> getDomain(db::Queryer& q, int64_t id) {
  // A dropped domain is not matched, so the caller can't tell it from an id that has no row.
  return db::Find<Domain>(q, DomainSelect("WHERE d.id = $1 AND d.history_time IS NULL"), id);
}

// Unlike getDomain this also finds dropped domains; history_time in the row tells them apart.
core::Result<std::optional<Domain>> getAnyDomain(db::Queryer& q, int64_t id) {
  return db::Find<Domain>(q, DomainSelect("WHERE d.id = $1"), id);
}

// Several live domains may share a name, hence a list and not one optional.
core::Result<std::vector<Domain>> findDomainsByName(db::Queryer& q, const std::string& name) {
  return db::Select<Domain>(q, DomainSelect("WHERE d.name = $1 AND d.history_time IS NULL"), name);
}

core::Result<std::vector<Domain>> listDomainsByUser(db::Queryer& q, int64_t user_id) {
  // EXISTS instead of a join keeps a domain to one row even when the user holds two roles in it. A
  // user_role row with a to_time is a membership that has ended and gives no access to the list.
  return db::Select<Domain>(
      q,
      DomainSelect("WHERE d.history_time IS NULL AND EXISTS (SELECT 1 FROM role r JOIN user_role ur ON "
                   "ur.role_id = r.id WHERE r.domain_id = d.id AND ur.user_id = $1 AND ur.to_time IS NULL)"),
      user_id);
}

core::Result<std::vector<Domain>> listDomainsByCreators(db::Queryer& q, const std::vector<int64_t>& user_ids) {
  // An empty user_ids matches no row, and neither does a domain whose create_user_id is NULL.
  return db::Select<Domain>(q, DomainSelect("WHERE d.history_time IS NULL AND d.create_user_id = ANY($1)"), user_ids);
}

core::Result<std::vector<Domain>> listServiceDomains(db::Queryer& q) {
  return db::Select<Domain>(q, DomainSelect("WHERE d.is_service AND d.history_time IS NULL"));
}

core::Result<std::optional<Domain>> findDomainByExport(db::Queryer& q, const std::string& export_id) {
  // The id is compared as text, so an export_id that isn't in the form of the column's type
  // matches nothing instead of failing in a cast. The export's file must also be ready and not
  // dropped.
  return db::Find<Domain>(
      q,
      DomainSelect("WHERE d.history_time IS NULL AND EXISTS (SELECT 1 FROM mm_export_file mm JOIN file_info f "
                   "ON mm.file_info_id = f.id WHERE mm.id::text = $1 AND f.domain_id = d.id AND f.history_time IS "
                   "NULL AND f.ready)"),
      export_id);
}

core::Result<std::optional<Domain>> findDomainByFileInfo(db::Queryer& q, int64_t file_info_id) {
  return db::Find<Domain>(q,
                          DomainSelect("WHERE d.history_time IS NULL AND EXISTS (SELECT 1 FROM file_info f WHERE f.id "
                                       "= $1 AND f.domain_id = d.id AND f.history_time IS NULL AND f.ready)"),
                          file_info_id);
}

core::Result<std::optional<model::DomainWithAdditionalData>> findUserDomain(db::Queryer& q, int64_t domain_id,
                                                                            int64_t user_id) {
  // The role and the membership must belong together, and both the domain and the membership must
  // be current. A user with several roles in the domain would give several rows; LIMIT 1 cuts them
  // to one, with no order set among them.
  return db::Find<model::DomainWithAdditionalData>(
      q,
      "SELECT " + DomainWithRoleColumns() +
          " FROM domain d JOIN role r ON r.domain_id = d.id JOIN user_role ur ON ur.role_id = r.id WHERE d.id = $1 "
          "AND ur.user_id = $2 AND d.history_time IS NULL AND ur.to_time IS NULL LIMIT 1",
      domain_id, user_id);
}

core::Result<model::DomainPage> listUserDomainsPage(db::Queryer& q, int64_t user_id,
                                                    const std::vector<std::string>& types,
                                                    const util::ListPageParams& page) {
  std::vector<db::Arg> args{db::Arg(user_id)};
  std::string kinds;
  if (!types.empty()) {
    // $2 exists only when types are given, so the filter and its argument are added together. With
    // no types the statement has $1 alone and the kind of domain is not restricted.
    kinds = " AND d.type = ANY($2)";
    args.emplace_back(types);
  }
  // {SELECT_COLUMNS} is left for dao::PageQuery to fill in. The inner SELECT gives the computed
  // columns their names, so that the outer ORDER BY id means the domain's id and not the role's.
  // Being a join, it yields one row for each current role of the user.
  std::string sql = "SELECT {SELECT_COLUMNS} FROM (SELECT " + DomainWithRoleColumns() + ", " +
                    std::string(kSecuritySyncedColumn) +
                    " FROM domain d JOIN role r ON r.domain_id = d.id JOIN user_role ur ON ur.role_id = r.id WHERE "
                    "ur.user_id = $1" +
                    kinds + " AND d.history_time IS NULL AND ur.to_time IS NULL) sub";
  model::DomainPage out;
  TC_CHECK(dao::PageQuery(q, sql, "ORDER BY id", page, out.Page.Total, out.Domains, std::move(args)));
  out.Page.Count = static_cast<long long>(out.Domains.size());
  return out;
}

// Dropped domains are listed too, in step with countAllDomains. Just four columns are read, so the
// other fields of the result, the role and the armed flag among them, carry no data from the
// database.
core::Result<std::vector<model::DomainWithAdditionalData>> listAllDomains(db::Queryer& q, int64_t limit,
                                                                          int64_t offset) {
  return db::Select<model::DomainWithAdditionalData>(
      q, "SELECT d.id, d.name, d.type, d.create_time FROM domain d ORDER BY d.name LIMIT $1 OFFSET $2", limit, offset);
}

core::Result<int64_t> countAllDomains(db::Queryer& q) {
  int64_t n = 0;
  TC_CHECK(q.QueryRow("SELECT count(*) FROM domain").Scan(n));
  return n;
}

core::Result<model::DomainCounts> countDomains(db::Queryer& q) {
  model::DomainCounts out;
  // Both counts come from one pass over the table and so from one snapshot. A domain falls under
  // exactly one of the two filters, so their sum is what countAllDomains would give at that
  // moment.
  TC_CHECK(q.QueryRow("SELECT count(*) FILTER (WHERE history_time IS NULL), count(*) FILTER (WHERE history_time IS "
                      "NOT NULL) FROM domain")
               .Scan(out.Live, out.Deleted));
  return out;
}

core::Result<std::map<int64_t, bool>> listSecuritySynced(db::Queryer& q, const std::vector<int64_t>& ids) {
  // The LEFT JOIN keeps domains that have no tvn_sync_security row, and those come out false. A
  // domain_version of 5 against a sync_version of 5 is synced, 4 against 5 is not. An id without a
  // domain row is missing from the map, so look ids up rather than assume an entry.
  db::Rows rows = TC_TRY(
      q.Query("SELECT d.id, (s.domain_id IS NOT NULL AND s.domain_version >= s.sync_version) FROM domain d LEFT JOIN "
              "tvn_sync_security s ON d.id = s.domain_id WHERE d.id = ANY($1)",
              ids));
  std::map<int64_t, bool> synced;
  while (rows.Next()) {
    int64_t id = 0;
    // With a sync row present but one of its versions NULL, the SQL expression is NULL, neither
    // true nor false; it is taken as not synced.
    std::optional<bool> flag;
    TC_CHECK(rows.Scan(id, flag));
    synced[id] = flag.value_or(false);
  }
  return synced;
}

core::Result<std::optional<std::string>> getSimilarNamesByUser(db::Queryer& q, const std::string& name,
                                                               int64_t user_id) {
  std::optional<std::string> top;
  // Finds the highest number in use after a name among the user's live domains. For "Depot", the
  // name itself counts as 0 and "Depot_2" as 2, since substr starts at 5 + 2 = 7, just past the
  // underscore; "Depot_x" fails the digit test. Comparing as numeric puts 10 above 9 and, with the
  // result as text, a very long number can't overflow. left() rather than LIKE keeps % and _ in
  // the name literal. With no match max is NULL and the result is empty.
  TC_CHECK(
      q.QueryRow("SELECT max(CASE WHEN d.name = $1 THEN 0 ELSE substr(d.name, length($1) + 2)::numeric END)::text "
                 "FROM domain d WHERE d.history_time IS NULL AND (d.name = $1 OR (left(d.name, length($1) + 1) = $1 "
                 "|| '_' AND substr(d.name, length($1) + 2) ~ '^[0-9]+$')) AND EXISTS (SELECT 1 FROM role r JOIN "
                 "user_role ur ON ur.role_id = r.id WHERE r.domain_id = d.id AND ur.user_id = $2 AND ur.to_time IS "
                 "NULL)",
                 name, user_id)
          .Scan(top));
  return top;
}

core::Result<int64_t> insertDomain(db::Queryer& q, const Domain& d) {
  int64_t id = 0;
  TC_CHECK(q.QueryRow("INSERT INTO domain (create_user_id, description, create_time, name, mm_size, event_limit, "
                      "email_limit_per_day, type, node_name, private_key, run_data_loader, run_proxy, public_key, "
                      "is_visible, is_service) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, "
                      "$15) RETURNING id",
                      d.UserID, d.Description, d.Created, d.Name, d.MmSize, d.EventLimit, d.EmailLimitPerDay, d.Type,
                      d.NodeName, d.PrivateKey, d.RunDataLoader, d.RunProxy, d.PublicKey, d.IsVisible, d.IsService)
               .Scan(id));
  // The secret is written by a second statement, and just when there is one, so otherwise the
  // column keeps its default. If this update fails the domain row is already inserted, and it
  // takes the caller's transaction to undo it.
  if (!d.Secret.empty()) TC_CHECK(q.Exec("UPDATE domain SET secret = $2 WHERE id = $1", id, d.Secret).error());
  return id;
}

// An id without a row is not an error: the number of changed rows isn't looked at. The same goes
// for the setters that return a plain core::Error below.
core::Error renameDomain(db::Queryer& q, int64_t id, const std::string& name) {
  return q.Exec("UPDATE domain SET name = $2 WHERE id = $1", id, name).error();
}

core::Error setDomainMMSize(db::Queryer& q, int64_t id, int64_t size) {
  return q.Exec("UPDATE domain SET mm_size = $2 WHERE id = $1", id, size).error();
}

core::Error setRunDataLoader(db::Queryer& q, int64_t id, bool enabled) {
  return q.Exec("UPDATE domain SET run_data_loader = $2 WHERE id = $1", id, enabled).error();
}

// The test for NULL sits in the UPDATE itself, so an existing creator is kept without a read
// beforehand. The caller isn't told whether the value was taken.
core::Error setCreateUserIfNone(db::Queryer& q, int64_t id, int64_t user_id) {
  return q.Exec("UPDATE domain SET create_user_id = $2 WHERE id = $1 AND create_user_id IS NULL", id, user_id).error();
}

core::Error setVMSVersion(db::Queryer& q, int64_t id, const std::string& version_json) {
  // The cast makes PostgreSQL parse the text, so malformed JSON fails the statement, and with it a
  // transaction it runs in.
  return q.Exec("UPDATE domain SET vms_version = $2::json WHERE id = $1", id, version_json).error();
}

core::Result<bool> setKeysIfNone(db::Queryer& q, int64_t id, const std::string& private_pem,
                                 const std::string& public_pem) {
  // Both keys are stored by one statement, so the pair stays matched, and the NULL test lets the
  // first writer win. False means that this pair was not stored, either because a private key
  // exists or because the id has no row; a caller that gets false must not go on using its own
  // pair.
  auto r = TC_TRY(q.Exec("UPDATE domain SET private_key = $2, public_key = $3 WHERE id = $1 AND private_key IS NULL",
                         id, private_pem, public_pem));
  return r.RowsAffected() > 0;
}

namespace {
// The text of the domain's one row, scanned as the column holds it.
core::Result<std::optional<std::string>> Key(db::Queryer& q, const std::string& sql, int64_t id) {
  auto rows = TC_TRY(q.Query(sql, id));
  // An empty optional means that the domain has no row, as opposed to a row whose key text is
  // empty.
  if (!rows.Next()) return std::optional<std::string>();
  std::string key;
  TC_CHECK(rows.Scan(key));
  return std::optional<std::string>(std::move(key));
}
}  // namespace

// The keys of a dropped domain can still be read, as neither key query filters on history_time.
core::Result<std::optional<std::string>> getPublicKey(db::Queryer& q, int64_t id) {
  return Key(q, "SELECT public_key FROM domain WHERE id = $1", id);
}

core::Result<std::optional<std::string>> getPrivateKey(db::Queryer& q, int64_t id) {
  return Key(q, "SELECT private_key FROM domain WHERE id = $1", id);
}

core::Error dropDomain(db::Queryer& q, int64_t id, std::optional<int64_t> by, core::Time now) {
  // Without a user, history_user_id is left out of the statement and keeps whatever it held.
  // Dropping a domain again overwrites the earlier time, as nothing here tests for a previous
  // drop.
  if (by)
    return q.Exec("UPDATE domain SET history_time = $2, history_user_id = $3 WHERE id = $1", id, now, *by).error();
  return q.Exec("UPDATE domain SET history_time = $2 WHERE id = $1", id, now).error();
}

core::Error undropDomain(db::Queryer& q, int64_t id) {
  // history_user_id is not cleared, so it can outlive the drop; whether a domain is dropped is
  // told by history_time alone.
  return q.Exec("UPDATE domain SET history_time = NULL WHERE id = $1 AND history_time IS NOT NULL", id).error();
}

// ---- the two-step add ----

core::Error insertAddDomainRequest(db::Queryer& q, const AddDomainRequest& r) {
  // The ID, CreateTime and UseTime of r are not used; those columns take the table's defaults.
  return q
      .Exec("INSERT INTO add_domain_request (uuid, domain_name, pub_b, secret, user_id) VALUES ($1, $2, $3, $4, $5)",
            r.UUID, r.DomainName, r.PubB, r.Secret, r.UserID)
      .error();
}

core::Result<std::optional<AddDomainRequest>> findOpenAddDomainRequest(db::Queryer& q, const std::string& uuid) {
  // Of several unused requests with one uuid the newest is taken. Finding a request doesn't claim
  // it: two callers may read the same row, and redeemAddDomainRequest decides between them.
  return db::Find<AddDomainRequest>(q,
                                    "SELECT id, user_id, uuid, domain_name, pub_b, secret, create_time, use_time "
                                    "FROM add_domain_request WHERE uuid = $1 AND use_time IS NULL "
                                    "ORDER BY create_time DESC LIMIT 1",
                                    uuid);
}

core::Result<bool> redeemAddDomainRequest(db::Queryer& q, int64_t id, core::Time now) {
  // Testing use_time in the UPDATE makes a request usable once: of two callers with the same id,
  // the second changes no row and gets false. The stored secret is blanked by the same statement,
  // so the caller must have read it with findOpenAddDomainRequest before this.
  auto r = TC_TRY(
      q.Exec("UPDATE add_domain_request SET use_time = $2, secret = '' WHERE id = $1 AND use_time IS NULL", id, now));
  return r.RowsAffected() > 0;
}

// ---- custom fields ----

core::Result<std::vector<model::DomainField>> listFields(db::Queryer& q) {
  return db::Select<model::DomainField>(q, "SELECT " + std::string(kFieldColumns) + " FROM domain_fields df");
}

core::Result<std::vector<model::DomainField>> listFieldsByIDs(db::Queryer& q, const std::vector<int64_t>& ids) {
  return db::Select<model::DomainField>(
      q, "SELECT " + std::string(kFieldColumns) + " FROM domain_fields df WHERE df.id = ANY($1)", ids);
}

core::Result<std::vector<model::DomainField>> listFieldsByName(db::Queryer& q, const std::string& name) {
  return db::Select<model::DomainField>(
      q, "SELECT " + std::string(kFieldColumns) + " FROM domain_fields df WHERE df.name = $1", name);
}

core::Result<std::vector<model::DomainField>> listFieldsWithValues(db::Queryer& q, int64_t domain_id, bool only_set) {
  // The domain is tested in the ON clause, so a field without a value for this domain still
  // appears, with a NULL value. In the WHERE clause that test would remove such fields even when
  // only_set is false.
  return db::Select<model::DomainField>(
      q,
      "SELECT " + std::string(kFieldColumns) +
          ", dfv.value FROM domain_fields AS df LEFT JOIN domain_fields_values AS dfv ON df.id = dfv.field_id AND "
          "dfv.domain_id = $1" +
          (only_set ? " WHERE dfv.value IS NOT NULL" : ""),
      domain_id);
}

core::Result<std::optional<int64_t>> findFieldID(db::Queryer& q, const std::string& name) {
  auto rows = TC_TRY(q.Query("SELECT id FROM domain_fields WHERE name = $1", name));
  if (!rows.Next()) return std::optional<int64_t>();
  int64_t id = 0;
  TC_CHECK(rows.Scan(id));
  return std::optional<int64_t>(id);
}

// Two rows are enough to tell no match, one match and an ambiguous value apart. A result of size 2
// therefore means two or more domains, not exactly two.
core::Result<std::vector<int64_t>> findDomainsByFieldValue(db::Queryer& q, int64_t field_id, const std::string& value) {
  return db::SelectColumn<int64_t>(
      q, "SELECT dfv.domain_id FROM domain_fields_values dfv WHERE dfv.field_id = $1 AND dfv.value = $2 LIMIT 2",
      field_id, value);
}

core::Result<int64_t> insertField(db::Queryer& q, const model::DomainField& f) {
  int64_t id = 0;
  // A missing list and an empty one are treated alike: enum_values is not named in the INSERT and
  // takes the column's default.
  if (f.EnumValues && !f.EnumValues->empty()) {
    TC_CHECK(q.QueryRow("INSERT INTO domain_fields (name, type, required, description, enum_values) VALUES ($1, $2, "
                        "$3, $4, $5) RETURNING id",
                        f.Name, f.Type, f.Required, f.Description, *f.EnumValues)
                 .Scan(id));
  } else {
    TC_CHECK(q.QueryRow("INSERT INTO domain_fields (name, type, required, description) VALUES ($1, $2, $3, $4) "
                        "RETURNING id",
                        f.Name, f.Type, f.Required, f.Description)
                 .Scan(id));
  }
  return id;
}

core::Result<int64_t> insertFieldValue(db::Queryer& q, const model::DomainFieldValue& v) {
  int64_t id = 0;
  TC_CHECK(q.QueryRow("INSERT INTO domain_fields_values (field_id, domain_id, value) VALUES ($1, $2, $3) RETURNING "
                      "id",
                      v.FieldID, v.DomainID, v.Value)
               .Scan(id));
  return id;
}

core::Error insertFieldValues(db::Queryer& q, const std::vector<model::DomainFieldValue>& values) {
  // With no values the statement would end after VALUES, which is a syntax error, so an empty list
  // succeeds without touching the database.
  if (values.empty()) return nullptr;
  std::vector<db::Arg> args;
  std::string rows = ValueRows(values, "($%d::integer, $%d::bigint, $%d)", args, [&](const model::DomainFieldValue& v) {
    args.emplace_back(v.FieldID);
    args.emplace_back(v.DomainID);
    args.emplace_back(v.Value);
  });
  return q.ExecArgs("INSERT INTO domain_fields_values (field_id, domain_id, value) VALUES " + rows, args).error();
}

core::Error upsertFieldValue(db::Queryer& q, const model::DomainFieldValue& v) {
  // The UPDATE in the WITH clause runs first in effect, and its RETURNING rows are how the INSERT
  // learns whether a value existed: the outer query can't see the change in the table itself.
  // Existing rows for the pair are updated, otherwise one is inserted. No unique index is needed
  // for this form.
  return q
      .Exec(
          "WITH upd AS (UPDATE domain_fields_values SET value = $3 WHERE field_id = $1 AND domain_id = $2 RETURNING "
          "id) INSERT INTO domain_fields_values (field_id, domain_id, value) SELECT $1, $2, $3 WHERE NOT EXISTS "
          "(SELECT 1 FROM upd)",
          v.FieldID, v.DomainID, v.Value)
      .error();
}

// ---- managed domains ----

core::Error lockManagedDomainsOfUser(db::Queryer& q, int64_t user_id) {
  // The lock lasts until the transaction ends, so it must be taken inside one; outside, it is gone
  // once this statement is done. Take it before countManagedDomainsOfUser, so that the count still
  // holds when a domain is added. The text prefix sets these keys apart from other advisory locks,
  // and two users whose hashes collide would merely wait for each other.
  return q.Exec("SELECT pg_advisory_xact_lock(hashtextextended('managedDomainsOfUser:' || $1::text, 0))", user_id)
      .error();
}

core::Result<int64_t> countManagedDomainsOfUser(db::Queryer& q, int64_t user_id) {
  int64_t n = 0;
  // DISTINCT counts a domain once even if the user holds several roles in it. Being a member is
  // what counts here, not having created the domain.
  TC_CHECK(q.QueryRow("SELECT count(DISTINCT d.id) FROM domain d JOIN role r ON r.domain_id = d.id JOIN user_role ur "
                      "ON ur.role_id = r.id WHERE ur.user_id = $1 AND d.type = $2 AND d.history_time IS NULL AND "
                      "ur.to_time IS NULL",
                      user_id, std::string(model::kDomainTypeManaged))
               .Scan(n));
  return n;
}

// ---- nodes ----

core::Result<std::vector<model::DomainNode>> listNodes(db::Queryer& q, int64_t domain_id) {
  return db::Select<model::DomainNode>(
      q, "SELECT " + std::string(columns::kNode) + " FROM domain_node WHERE domain_id = $1 AND history_time IS NULL",
      domain_id);
}

core::Result<model::DomainNodePage> listNodesPage(db::Queryer& q, int64_t domain_id, const util::ListPageParams& page) {
  model::DomainNodePage out;
  TC_CHECK(
      dao::PageQuery(q,
                     "SELECT {SELECT_COLUMNS} FROM (SELECT dn.id, dn.domain_id, dn.name, dn.status, "
                     "dn.history_time FROM domain_node dn WHERE dn.domain_id = $1 AND dn.history_time IS NULL) sub",
                     "ORDER BY id", page, out.Page.Total, out.Nodes, {db::Arg(domain_id)}));
  // Count is the size of this page, while Total covers the live nodes of the domain. With three
  // live nodes, a limit of 2 and an offset of 1, Total is 3 and Count is 2.
  out.Page.Count = static_cast<long long>(out.Nodes.size());
  return out;
}

// Marked nodes are found as well, so a caller that wants a live one must check HistoryTime.
core::Result<std::optional<model::DomainNode>> findNode(db::Queryer& q, int64_t id) {
  return db::Find<model::DomainNode>(q, "SELECT " + std::string(columns::kNode) + " FROM domain_node WHERE id = $1",
                                     id);
}

// Writes the status and history_time of nodes matched by ID; the name is not changed. Both values
// must be filled in as they are to stand: a node passed without a HistoryTime gets NULL there,
// which makes a marked node live again. An ID should appear once, since PostgreSQL doesn't say
// which of two matching rows it applies. IDs without a row are ignored.
core::Error updateNodes(db::Queryer& q, const std::vector<model::DomainNode>& nodes) {
  if (nodes.empty()) return nullptr;
  std::vector<db::Arg> args;
  // The casts are needed because parameters in a free-standing VALUES list default to text, which
  // can't be compared with the id or assigned to history_time. The status is text already.
  std::string values = ValueRows(nodes, "($%d::bigint, $%d, $%d::timestamptz)", args, [&](const model::DomainNode& n) {
    args.emplace_back(n.ID);
    args.emplace_back(n.Status);
    args.emplace_back(n.HistoryTime ? db::Arg(*n.HistoryTime) : db::Arg());
  });
  return q
      .ExecArgs(
          "UPDATE domain_node SET status = value_map.status, history_time = value_map.history_time "
          "FROM (VALUES " +
              values + ") AS value_map (id, status, history_time) WHERE value_map.id = domain_node.id",
          args)
      .error();
}

// The domain comes from the argument and not from the nodes, whose own ID and HistoryTime are not
// used either. The new ids are not returned.
core::Error insertNodes(db::Queryer& q, int64_t domain_id, const std::vector<model::DomainNode>& nodes) {
  if (nodes.empty()) return nullptr;
  std::vector<db::Arg> args;
  std::string values = ValueRows(nodes, "($%d::bigint, $%d, $%d)", args, [&](const model::DomainNode& n) {
    args.emplace_back(domain_id);
    args.emplace_back(n.Name);
    args.emplace_back(n.Status);
  });
  return q.ExecArgs("INSERT INTO domain_node (domain_id, name, status) VALUES " + values, args).error();
}

// ---- subscriptions and armed-mode periods ----

core::Result<std::optional<model::DomainSubscription>> findSubscription(db::Queryer& q, int64_t domain_id,
                                                                        int64_t user_id) {
  return db::Find<model::DomainSubscription>(
      q, "SELECT id, user_id, domain_id, type FROM domain_subscriptions WHERE user_id = $1 AND domain_id = $2", user_id,
      domain_id);
}

core::Error upsertSubscription(db::Queryer& q, int64_t domain_id, int64_t user_id, const std::string& type) {
  // The parameters are numbered user first and domain second, the reverse of the function's own
  // order, so keep the argument list in step with the SQL. As in upsertFieldValue, the INSERT
  // takes place when the UPDATE returned no row.
  return q
      .Exec(
          "WITH upd AS (UPDATE domain_subscriptions SET type = $3 WHERE domain_id = $2 AND user_id = $1 RETURNING "
          "id) INSERT INTO domain_subscriptions (user_id, domain_id, type) SELECT $1, $2, $3 WHERE NOT EXISTS "
          "(SELECT 1 FROM upd)",
          user_id, domain_id, type)
      .error();
}

core::Error deleteSubscription(db::Queryer& q, int64_t domain_id, int64_t user_id) {
  return q.Exec("DELETE FROM domain_subscriptions WHERE domain_id = $1 AND user_id = $2", domain_id, user_id).error();
}

// NULLS FIRST puts a period that is still on ahead of the ended ones. With periods ended at 10:00
// and 12:00 and one still on, the result is the open one and then the one ended at 12:00.
core::Result<std::vector<model::TvnSyncArmedMode>> listLatestArmedModes(db::Queryer& q, int64_t domain_id) {
  return db::Select<model::TvnSyncArmedMode>(
      q, ArmedModeSelect("WHERE domain_id = $1 ORDER BY turned_off_time DESC NULLS FIRST LIMIT 2"), domain_id);
}

core::Result<std::optional<model::TvnSyncArmedMode>> findPendingArmedMode(db::Queryer& q, int64_t domain_id) {
  // A period can be pending at either end, so both statuses are compared with $2, which is passed
  // once.
  return db::Find<model::TvnSyncArmedMode>(
      q, ArmedModeSelect("WHERE domain_id = $1 AND (turned_on_status = $2 OR turned_off_status = $2) LIMIT 1"),
      domain_id, std::string("pending"));
}

core::Error upsertArmedMode(db::Queryer& q, const model::TvnSyncArmedMode& a) {
  // The first two columns are the key of a period.
  static const std::string sql = [] {
    // Built once, on the first call; later calls reuse the text.
    const auto& cols = model::TvnSyncArmedModeColumns;
    std::string marks;
    // Gives "$1, $2" and so on, one mark for each column, with the comma left out before the
    // first.
    for (size_t i = 1; i <= std::size(cols); i++) marks += (i > 1 ? ", $" : "$") + std::to_string(i);
    // Sets(2, 3) leaves the key columns out of the update, and the remaining ones keep the numbers
    // they have in ArmedModeArgs, so one argument list serves the WHERE, the SET and the INSERT.
    // The ID in a plays no part. Reordering the column list would change which columns form the
    // key.
    return core::Sprintf(
        "WITH upd AS (UPDATE tvn_sync_armed_mode SET %s WHERE %s = $1 AND %s = $2 RETURNING id) INSERT INTO "
        "tvn_sync_armed_mode (%s) SELECT %s WHERE NOT EXISTS (SELECT 1 FROM upd)",
        Sets(2, 3), cols[0], cols[1], core::strings::Join(cols, ", "), marks);
  }();
  return q.ExecArgs(sql, ArmedModeArgs(a)).error();
}

core::Error updateArmedMode(db::Queryer& q, const model::TvnSyncArmedMode& a) {
  // Here the row is found by id, so the key columns are written too, as $1 and $2. The nine
  // columns use $1 to $9 and the id becomes $10, which is why it is appended after the arguments
  // of ArmedModeArgs.
  static const std::string sql = core::Sprintf("UPDATE tvn_sync_armed_mode SET %s WHERE id = $%d", Sets(0, 1),
                                               static_cast<int>(std::size(model::TvnSyncArmedModeColumns)) + 1);
  std::vector<db::Arg> args = ArmedModeArgs(a);
  args.emplace_back(a.ID);
  return q.ExecArgs(sql, args).error();
}

// ---- tunnel devices ----

core::Error lockTunnelDevice(db::Queryer& q, int64_t device_domain_id) {
  // The device's domain id is the seed of the hash, so different devices get different keys apart
  // from rare collisions. The lock is held to the end of the transaction; take it before
  // findDomainOfTunnelDevice so that the answer still holds when insertTunnelDevice runs.
  return q.Exec("SELECT pg_advisory_xact_lock(hashtextextended('domain_tunnels.device', $1))", device_domain_id)
      .error();
}

core::Result<std::optional<int64_t>> findDomainOfTunnelDevice(db::Queryer& q, int64_t device_domain_id) {
  // If the device is listed under several domains, the entry with the lowest id decides, which
  // keeps the answer the same from call to call.
  auto ids = TC_TRY(db::SelectColumn<int64_t>(
      q, "SELECT dt.domain_id FROM domain_tunnels dt WHERE dt.device_domain_id = $1 ORDER BY dt.id LIMIT 1",
      device_domain_id));
  if (ids.empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(ids.front());
}

core::Result<std::optional<std::string>> findTunnelDeviceUID(db::Queryer& q, int64_t domain_id,
                                                             int64_t device_domain_id) {
  auto uids = TC_TRY(db::SelectColumn<std::string>(
      q, "SELECT dt.device_uid FROM domain_tunnels dt WHERE dt.domain_id = $1 AND dt.device_domain_id = $2", domain_id,
      device_domain_id));
  if (uids.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(uids.front()));
}

core::Result<std::vector<int64_t>> listTunnelDevices(db::Queryer& q, int64_t domain_id) {
  return db::SelectColumn<int64_t>(q, "SELECT dt.device_domain_id FROM domain_tunnels dt WHERE dt.domain_id = $1",
                                   domain_id);
}

core::Error insertTunnelDevice(db::Queryer& q, const model::DomainTunnel& t) {
  int64_t id = 0;
  // The new id is read and thrown away; Scan is what hands back the error of the INSERT.
  return q
      .QueryRow("INSERT INTO domain_tunnels (domain_id, device_domain_id, device_uid) VALUES ($1, $2, $3) RETURNING id",
                t.DomainID, t.DeviceDomainID, t.DeviceUID)
      .Scan(id);
}

core::Error deleteTunnelDevice(db::Queryer& q, int64_t domain_id, int64_t device_domain_id) {
  // Removing a pair that isn't there succeeds, so a repeated delete does no harm.
  return q
      .Exec("DELETE FROM domain_tunnels WHERE domain_id = $1 AND device_domain_id = $2", domain_id, device_domain_id)
      .error();
}

// ---- the tunnel's nonces and connection keys ----

core::Result<std::optional<std::string>> findTvrNonce(db::Queryer& q, int64_t domain_id) {
  auto rows = TC_TRY(q.Query("SELECT nonce FROM tvr_nonce WHERE domain_id = $1", domain_id));
  if (!rows.Next()) return std::optional<std::string>();
  std::string nonce;
  TC_CHECK(rows.Scan(nonce));
  return std::optional<std::string>(std::move(nonce));
}

core::Error upsertTvrNonce(db::Queryer& q, int64_t domain_id, const std::string& nonce) {
  // ON CONFLICT relies on a unique index on domain_id, unlike the WITH form used above. A domain
  // thus has one nonce, and a new one replaces the old.
  return q
      .Exec(
          "INSERT INTO tvr_nonce (domain_id, nonce) VALUES ($1, $2) ON CONFLICT (domain_id) DO UPDATE SET nonce = "
          "EXCLUDED.nonce",
          domain_id, nonce)
      .error();
}

core::Error deleteTvrNonce(db::Queryer& q, int64_t domain_id) {
  return q.Exec("DELETE FROM tvr_nonce WHERE domain_id = $1", domain_id).error();
}

core::Result<std::string> getOrCreateTVRConnKey(db::Queryer& q, int64_t domain_id, const std::string& node_name) {
  std::string key;
  core::Error err = q.QueryRow("SELECT tvr_conn_key FROM tvr_domain_nodes WHERE domain_id = $1 AND node_name = $2",
                               domain_id, node_name)
                        .Scan(key);
  // An error from the read, a missing row among them, is not returned but leads on to the INSERT,
  // as does an empty stored key. If the read failed for another reason inside a transaction, the
  // INSERT fails too and reports it.
  if (!err && !key.empty()) return key;
  // The key is the domain's id, an underscore and the number of rows the domain has so far: the
  // first node of domain 17 gets "17_0" and the third "17_2". Without GROUP BY, count(*) yields
  // one row even for a domain with no nodes yet, so the first INSERT also has a row to store.
  TC_CHECK(q.QueryRow("INSERT INTO tvr_domain_nodes (domain_id, node_name, tvr_conn_key) SELECT $1::bigint, $2, "
                      "$1::bigint::text || "
                      "'_' || count(*)::text FROM tvr_domain_nodes WHERE domain_id = $1::bigint RETURNING tvr_conn_key",
                      domain_id, node_name)
               .Scan(key));
  return key;
}

}  // namespace local_tarvocloud::service::domain::store
