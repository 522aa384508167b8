// Custom fields of domains: the catalogue, one checked text value per field and domain, and
// the field "name" that stands for the domain's own name.
#include <cerrno>
#include <cstdlib>
#include <map>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/services.h"
#include "local-tarvocloud/service/domain/domain.h"
#include "local-tarvocloud/service/domain/internal.h"
#include "local-tarvocloud/service/domain/store.h"
#include "local-tarvocloud/service/helper/context.h"
#include "local-tarvocloud/util/tvn_time.h"

namespace local_tarvocloud::service::domain {

using internal::HTTPErr;

namespace {

core::Error FieldError(model::DBContext& c, std::string key, std::string description, std::string value_name,
                       std::string value) {
  auto e = util::NewHTTPError(&c.GetContext(), 400, std::move(key), std::move(description));
  e->SetValue(std::move(value_name), std::move(value));
  return core::Error(e);
}

}  // namespace

core::Error CheckFieldParamValueType(std::string_view type, const std::string& value) {
  if (type == "integer") {
    errno = 0;
    char* end = nullptr;
    (void)std::strtoll(value.c_str(), &end, 10);
    bool blank_start = !value.empty() && std::isspace(static_cast<unsigned char>(value[0]));
    if (value.empty() || blank_start || *end || errno == ERANGE)
      return core::Errorf("strconv.ParseInt: parsing %q: invalid syntax", value);
    return nullptr;
  }
  if (type == "float") {
    errno = 0;
    char* end = nullptr;
    (void)std::strtod(value.c_str(), &end);
    bool blank_start = !value.empty() && std::isspace(static_cast<unsigned char>(value[0]));
    if (value.empty() || blank_start || *end || errno == ERANGE)
      return core::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", value);
    return nullptr;
  }
  if (type == "boolean") {
    for (const char* ok : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"})
      if (value == ok) return nullptr;
    return core::Errorf("strconv.ParseBool: parsing %q: invalid syntax", value);
  }
  if (type == "dateTime") {
    auto t = util::ParseTimeRFC3339(value);
    if (!t.ok()) return t.error();
    if (!*t) return core::Errorf("parsing time %q: not a date and time", value);
    return nullptr;
  }
  return nullptr;
}

core::Result<std::vector<model::DomainFieldValue>> Service::MakeDomainFieldsValuesAndValidate(
    model::DBContext& c, const std::vector<FieldInput>& items, std::string& name) {
  std::vector<int64_t> ids;
  for (const auto& i : items) ids.push_back(i.ID);
  auto defs = TC_TRY(store::listFieldsByIDs(c.GetTx(), ids));
  std::map<int64_t, model::DomainField> by_id;
  for (auto& d : defs) by_id[d.ID] = std::move(d);
  std::vector<model::DomainFieldValue> out;
  for (const auto& i : items) {
    auto it = by_id.find(i.ID);
    std::string id = std::to_string(i.ID);
    if (it == by_id.end()) return FieldError(c, "field.not.exist", "field not exist for managed domains", "id", id);
    const model::DomainField& f = it->second;
    if (core::Error err = CheckFieldParamValueType(f.Type, i.Value))
      return FieldError(c, "field.bad.value.type", err.Message(), "id", id);
    if (f.EnumValues && !f.EnumValues->empty() &&
        std::find(f.EnumValues->begin(), f.EnumValues->end(), i.Value) == f.EnumValues->end())
      return FieldError(c, "bad.field.value", "value not in allowed list", "id", id);
    if (f.Name == "name") name = i.Value;
    model::DomainFieldValue v;
    v.FieldID = i.ID;
    v.Value = i.Value;
    out.push_back(std::move(v));
  }
  return out;
}

core::Error Service::UpsertDomainFieldValue(model::DBContext& c, const model::DomainFieldValue& v) {
  return store::upsertFieldValue(c.GetTx(), v);
}

core::Error Service::UpsertDomainFieldsList(model::TVCContext& c, const model::User& u, int64_t domain_id,
                                            const std::vector<FieldInput>& items) {
  return c.DoInCurrentContext([&]() -> core::Error {
    auto d = FindByIDEnsureExist(c, domain_id);
    if (!d.ok()) return HTTPErr(c, 400, "domain.not.found", d.error().Message());
    if (!TC_TRY(services_.RoleService()->IsUserHasAdminRoleInDomain(c, *d, u)))
      return HTTPErr(c, 401, "error.not.admin.role.in.domain",
                     core::Sprintf("Error: the user does not have an admin role in this domain%d", domain_id));
    std::string name;
    auto values = TC_TRY(MakeDomainFieldsValuesAndValidate(c, items, name));
    if (!name.empty()) TC_CHECK(store::renameDomain(c.GetTx(), domain_id, name));
    for (auto& v : values) {
      v.DomainID = domain_id;
      TC_CHECK(UpsertDomainFieldValue(c, v));
    }
    return nullptr;
  });
}

core::Result<int64_t> Service::GetDomainIDByField(model::DBContext& c, const std::string& field,
                                                  const std::string& value) {
  auto defs = TC_TRY(store::listFieldsByName(c.GetTx(), field));
  if (defs.empty()) return FieldError(c, "field.not.exist", "field not exist for managed domains", "name", field);
  auto ids = TC_TRY(store::findDomainsByFieldValue(c.GetTx(), defs.front().ID, value));
  if (ids.empty())
    return FieldError(c, "field.value.not.set.for.domain", "no domains with this field value", "fieldValue", value);
  if (ids.size() > 1)
    return FieldError(c, "field.value.not.unique.for.domain", "field value set for more than 1 domain", "fieldValue",
                      value);
  return ids.front();
}

core::Result<int64_t> Service::FindDomainIDByField(model::TVCContext& c, const std::string& field,
                                                   const std::string& value) {
  return GetDomainIDByField(c, field, value);
}

core::Error Service::FillDomainManagedFields(model::DBContext& c, model::DomainPage& page, bool only_set) {
  for (auto& d : page.Domains) {
    if (d.DomainWithRole.Domain.Type != model::kDomainTypeManaged) continue;
    d.DomainManagedFields = TC_TRY(store::listFieldsWithValues(c.GetTx(), d.DomainWithRole.Domain.ID, only_set));
  }
  return nullptr;
}

core::Result<std::vector<model::DomainField>> Service::GetDomainFields(model::DBContext& c) {
  return store::listFields(c.GetTx());
}

core::Result<std::vector<model::DomainField>> Service::GetDomainFieldsValues(model::TVCContext& c, int64_t domain_id) {
  return store::listFieldsWithValues(c.GetTx(), domain_id, false);
}

core::Result<model::DomainField> Service::SaveDomainField(model::DBContext& c, const model::DomainField& f) {
  model::DomainField out = f;
  out.ID = TC_TRY(store::insertField(c.GetTx(), f));
  return out;
}

core::Result<model::DomainFieldValue> Service::SaveDomainFieldValue(model::DBContext& c,
                                                                    const model::DomainFieldValue& v) {
  model::DomainFieldValue out = v;
  out.ID = TC_TRY(store::insertFieldValue(c.GetTx(), v));
  return out;
}

core::Error Service::SaveDomainFieldsValues(model::DBContext& c, const std::vector<model::DomainFieldValue>& values) {
  if (values.empty()) return nullptr;
  return store::insertFieldValues(c.GetTx(), values);
}

}  // namespace local_tarvocloud::service::domain
