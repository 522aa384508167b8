/*
 * Finds the field in the dictionary, checks its type and parent, then picks a source by the
 * field's name. Names with an outside owner are answered by that client or by a built-in table and
 * returned in the order received. The rest are queried table by table through the engine,
 * translated where the value is text, and merged into one record per key. The caller's filter
 * matters only on the engine path.
 */
#include "tarvodata/internal/app/query/field/field.h"

#include <map>

#include "platform/core/strconv.h"
#include "tarvodata/internal/pkg/pos/pos.h"

namespace tarvodata::internal::app::query::field {

namespace {

namespace cast = sharedutil::cast;

// What one request needs from the dictionary. field points at an entry of descriptors, so the
// object has to be kept for as long as the field is used.
struct catalogue {
  engine::EventsFieldsDescriptors descriptors;
  engine::EventsTables tables;
  const engine::FieldDescriptor* field = nullptr;
};

// Both lookups run before the name is checked, so a failing dictionary is reported ahead of an
// unknown field. ErrFieldNotFound is returned without wrapping, unlike the client errors.
core::Result<catalogue> read(pkg::test::client::DictionaryClient& dict, const std::string& name) {
  catalogue c;
  auto d = dict.GetFieldsDescriptors();
  if (!d.ok()) return core::Errorf("failed to get events fields descriptors from dictionary: %w", d.error());
  c.descriptors = std::move(*d);
  auto t = dict.GetEventsTables();
  if (!t.ok()) return core::Errorf("failed to get storage tables from dictionary: %w", t.error());
  c.tables = std::move(*t);
  auto it = c.descriptors.find(name);
  if (it == c.descriptors.end()) return ErrFieldNotFound;
  // The pointer is taken after descriptors has reached its place in c, not from the result it was
  // moved out of.
  c.field = &it->second;
  return c;
}

// A field without a table list, or with an empty one, is looked for in every events table.
std::vector<std::string> tablesOf(const catalogue& c) {
  if (c.field->Tables && !c.field->Tables->empty()) return *c.field->Tables;
  return {c.tables.begin(), c.tables.end()};
}

engine::Clause notNull(const std::string& column) {
  engine::Clause cl;
  cl.Field = "@" + column;
  cl.Operation = "isnotnull";
  return cl;
}

// An empty prefix or aggregation leaves that part of the query field unset. For example,
// column("time.utc", "@max_time", "", "max") asks for the latest time under the alias "@max_time".
engine::QueryField column(std::string field, std::string alias, std::string prefix = "", std::string agg = "") {
  engine::QueryField f;
  f.Field = std::move(field);
  f.Alias = std::move(alias);
  f.Prefix = std::move(prefix);
  f.AggregationFunc = std::move(agg);
  return f;
}

// One record per key, the table read last winning.
Values merge(std::vector<Field> all) {
  std::map<std::string, Field> byKey;
  // Keys are compared by their JSON text, so the number 5 and the string "5" stay apart. That text
  // also sets the output order: 10 comes before 9. std::move is only a cast, so the key is
  // marshalled before the assignment empties f.
  for (auto& f : all) byKey[json::Marshal(f.Key)] = std::move(f);
  Values v;
  for (auto& [_, f] : byKey) v.fields.push_back(std::move(f));
  v.total = static_cast<int64_t>(v.fields.size());
  return v;
}

// Keeps the source's order and any duplicates, unlike merge. The count is taken before the vector
// is moved away.
Values plain(std::vector<Field> fs) {
  Values v;
  v.total = static_cast<int64_t>(fs.size());
  v.fields = std::move(fs);
  return v;
}

// Every key is set even when its source field is empty, so the object has the same shape for each
// face.
cast::Value metaValue(const pkg::client::tarvonet::FaceMetaInfo& m) {
  auto map = std::make_shared<cast::Map>();
  (*map)["name"] = m.Name;
  (*map)["comment"] = m.Comment;
  (*map)["surname"] = m.Surname;
  (*map)["title"] = m.Title;
  (*map)["additionalComment"] = m.AdditionalComment;
  (*map)["department"] = m.Department;
  (*map)["gender"] = m.Gender;
  (*map)["age"] = static_cast<long long>(m.Age);
  (*map)["thumbnail_url"] = m.ThumbnailURL;
  return cast::Value::PlainMap(std::move(map));
}

}  // namespace

const core::Error ErrFieldNotFound = core::errors::New("field not found");
const core::Error ErrInvalidFieldType = core::errors::New("invalid field type");
const core::Error ErrParentValueNotSpecified = core::errors::New("parent field value not specified");

// Returns key and display value pairs. The checks run in a fixed order: unknown field, wrong type,
// missing parent. The parent's value is used only for "cloud.domain.cameras"; for other fields
// that have a parent it just has to be non-empty.
core::Result<Values> Service::GetDictionaryFieldValues(const std::string& team_name, const std::string& name,
                                                       const std::string& token, const std::string& lang,
                                                       const std::string& parent, engine::Filter filter) const {
  auto cat = TC_TRY(read(*dictClient_, name));
  const auto& d = *cat.field;
  if (d.Type != "dictionary") return ErrInvalidFieldType;
  if (!d.Parent.empty() && parent.empty()) return ErrParentValueNotSpecified;

  std::vector<Field> out;
  if (name == "vsaas.site") {
    auto sites = TC_TRY(vmsManagerClient_->GetVsaasSites(team_name));
    for (const auto& s : sites) out.push_back({s->ID, s->Name, ""});
    return plain(std::move(out));
  }
  if (name == "cloud.domain") {
    auto domains = TC_TRY(tvnClient_->GetDomains(token));
    // Domains with any other status are left out, and the numeric id becomes text.
    for (const auto& dm : domains)
      if (dm.Status == "online") out.push_back({std::to_string(dm.ID), dm.Name, ""});
    return plain(std::move(out));
  }
  if (name == "pos.event.function") {
    for (const auto& [code, title] : pkg::pos::DocumentFunctionTitles(lang)) out.push_back({code, title, ""});
    return plain(std::move(out));
  }
  if (name == "cloud.domain.cameras") {
    // The parent arrives as text and must be a decimal 64-bit number: "42" asks for domain 42,
    // while "abc" ends the call with the parse error.
    auto domain = TC_TRY(core::strconv::ParseInt(parent, 10, 64));
    auto cameras = TC_TRY(tvnClient_->GetDomainCameras(domain, token));
    for (const auto& [ap, c] : cameras) out.push_back({ap, c.DisplayName, ""});
    return plain(std::move(out));
  }
  if (name == "detector.listedLpr.list" || name == "detector.listedFace.list") {
    // Only the chosen call is made; both list kinds share the loop that follows.
    auto lists =
        TC_TRY(name == "detector.listedLpr.list" ? tvnClient_->GetLPRLists(token) : tvnClient_->GetFacesLists(token));
    for (const auto& l : lists) out.push_back({l.ID, l.Name, ""});
    return plain(std::move(out));
  }

  auto translations = dictClient_->GetFieldsValuesTranslations();
  if (!translations.ok())
    return core::Errorf("failed to get fields values translations from dictionary: %w", translations.error());
  // Added once, before the loop, because each table's query takes a copy of this filter. Rows
  // lacking a key or a value therefore cannot count as a key's latest event.
  filter.Clauses.push_back(notNull(d.Key));
  filter.Clauses.push_back(notNull(d.Value));
  for (const auto& table : tablesOf(cat)) {
    // The display value of each key's latest event: the pairs (key, latest time) of the
    // caller's rows, then the values at exactly those pairs.
    engine::Query latest;
    // If key A has "Gate" at time 1 and "Door" at time 5, this yields the pair (A, 5), and the
    // outer query then reads "Door".
    latest.FromTable(table)
        .Where(filter)
        .Select({column("@" + d.Key, "@" + d.Key), column("time.utc", "@max_time", "", "max")})
        .GroupBy({"@" + d.Key})
        .OrderBy({{"@" + d.Key, false}});
    // The outer read keeps the caller's scope too: another team's event at the same key and
    // moment must not lend its value.
    engine::Filter scope;
    // Only the team and domains are carried over; the caller's clauses act through the inner
    // query.
    scope.TeamID = filter.TeamID;
    scope.Domains = filter.Domains;
    engine::Query q;
    // Distinct folds events that agree in key and value. Two different values at a key's latest
    // moment both come back, and merge keeps the one read last.
    q.Distinct()
        .FromTable(table)
        .Where(std::move(scope))
        .Select({column("@" + d.Key, "@key", table), column("@" + d.Value, "@value", table)})
        .RelatesToSet({{{"@" + d.Key, "time.utc"}, "IN", std::make_shared<const engine::Query>(std::move(latest))}});
    auto rows = queryEngine_->Exec(cat.tables, cat.descriptors, q);
    if (!rows.ok()) return core::Errorf("failed to execute query: %w", rows.error());
    // The display value comes from the face previews here, so the value column of the rows is not
    // used.
    if (name == "listedItem.item_id") {
      std::vector<std::string> ids;
      for (const auto& r : *rows) ids.push_back(r.GetFieldAsString("key"));
      auto previews = TC_TRY(tvnClient_->GetFacesPreviews(ids));
      std::map<std::string, const pkg::client::tarvonet::FacePreview*> byID;
      // The map points into previews, which must stay unchanged until the loop below is done.
      for (const auto& p : previews) byID[p.VmsID] = &p;
      for (const auto& id : ids) {
        auto it = byID.find(id);
        // An id without a preview is left out, whereas a preview without Meta is listed with an
        // empty value.
        if (it == byID.end()) continue;
        out.push_back({id, it->second->Meta ? metaValue(*it->second->Meta) : cast::Value(), ""});
      }
      continue;
    }
    for (const auto& r : *rows) {
      // The results are read as "key" and "value", without the "@" that the aliases in the query
      // carry.
      Field f{r.GetFieldAsString("key"), r.GetField("value"), ""};
      if (f.Value.kind() == cast::Kind::kString)
        f.Translation = translations->Get(name, lang, f.Value.AsText(), vendor_);
      out.push_back(std::move(f));
    }
  }
  return merge(std::move(out));
}

// Here the field's own values are the keys, and no display value is looked up. The caller names
// the type it expects, and a field of another type is refused.
core::Result<Values> Service::GetNonDictionaryFieldValues(const std::string& type, const std::string& name,
                                                          const std::string& parent, const std::string& lang,
                                                          engine::Filter filter) const {
  auto cat = TC_TRY(read(*dictClient_, name));
  const auto& d = *cat.field;
  if (d.Type != type) return ErrInvalidFieldType;
  if (!d.Parent.empty() && parent.empty()) return ErrParentValueNotSpecified;
  std::vector<Field> out;
  if (name == "vsaas.site.cameras") {
    auto ids = TC_TRY(vmsManagerClient_->GetVsaasSiteCamerasIDs(parent));
    // An absent id list gives an empty answer with total 0, not an error.
    if (ids)
      for (const auto& id : *ids) out.push_back({id, {}, ""});
    return plain(std::move(out));
  }
  auto translations = dictClient_->GetFieldsValuesTranslations();
  if (!translations.ok())
    return core::Errorf("failed to get fields values translations from dictionary: %w", translations.error());
  filter.Clauses.push_back(notNull(d.Key));
  for (const auto& table : tablesOf(cat)) {
    engine::Query q;
    // Distinct works within one table; a value found in several tables is reduced to one record by
    // merge at the end.
    q.Distinct().FromTable(table).Where(filter).Select({column(name, "@value")});
    auto rows = queryEngine_->Exec(cat.tables, cat.descriptors, q);
    if (!rows.ok()) return core::Errorf("failed to execute query: %w", rows.error());
    for (const auto& r : *rows) {
      // The value goes into Key and Value stays empty, so the "value" member is omitted from the
      // output.
      Field f{r.GetField("value"), {}, ""};
      // Translations are looked up by text, so other types, and values that are not strings, keep
      // an empty translation.
      if ((type == "set" || type == "string") && f.Key.kind() == cast::Kind::kString)
        f.Translation = translations->Get(name, lang, f.Key.AsText(), vendor_);
      out.push_back(std::move(f));
    }
  }
  return merge(std::move(out));
}

}  // namespace tarvodata::internal::app::query::field
