#include <gtest/gtest.h>

#include "local-tarvocloud/service/domain/testing/testsupport.h"

namespace local_tarvocloud::service::domain {
namespace {

class Fields : public testsupport::DomainTest {
 protected:
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    InsertDomain(5, "Five", user_, "vms/managed");
    InsertDomain(6, "Six", user_);
    stranger_ = AddUser("stranger@example.com");
  }
  int64_t Field(const std::string& name) { return Count("SELECT id FROM domain_fields WHERE name = '" + name + "'"); }
  std::string Upsert(int64_t domain, std::vector<FieldInput> items, int64_t by = 0) {
    auto c = s_.CreateContext();
    core::Error err = svc_->UpsertDomainFieldsList(*c, User(by ? by : user_), domain, items);
    if (!err) return "ok";
    if (const auto* h = core::errors::As<util::HTTPError>(err)) {
      std::string out = std::to_string(h->Code) + " " + h->Key + " " + h->Description;
      for (const auto& [k, v] : h->Values) out += " " + k + "=" + v;
      return out;
    }
    return err.Message();
  }
  std::string Value(int64_t domain, const std::string& field) {
    auto rows = s_.db->Query("SELECT value FROM domain_fields_values WHERE domain_id = $1 AND field_id = $2", domain,
                             Field(field));
    if (!rows.ok() || !rows->Next()) return "<none>";
    std::string v;
    EXPECT_FALSE(rows->Scan(v));
    return v;
  }
  int64_t stranger_ = 0;
};

TEST_F(Fields, ValuesAreCheckedByTypeThenByTheAllowedList) {
  auto id = [&](const char* n) { return std::to_string(Field(n)); };
  struct Case {
    std::string field, value, want;
  } cases[] = {
      {"storageDepth", "30", "400 bad.field.value value not in allowed list id=" + id("storageDepth")},
      {"storageDepth", "seven",
       "400 field.bad.value.type strconv.ParseInt: parsing \"seven\": invalid syntax id=" + id("storageDepth")},
      {"storageDepth", "14", "ok"},
      {"analytic", "basic", "400 bad.field.value value not in allowed list id=" + id("analytic")},
      {"analytic", "Basic", "ok"},
      {"maxCamerasCount", "-25", "ok"},
      {"maxCamerasCount", "2.5",
       "400 field.bad.value.type strconv.ParseInt: parsing \"2.5\": invalid syntax id=" + id("maxCamerasCount")},
      {"expirationDate", "2024-05-01T10:00:00Z", "ok"},
      {"expirationDate", "2024-05-01T10:00:00.5+03:00", "ok"},
      {"contacts", "anything at all", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(Upsert(5, {{Field(c.field), c.value}}), c.want) << c.field << " " << c.value;
  EXPECT_EQ(Upsert(5, {{Field("expirationDate"), "2024-05-01"}}).substr(0, 25), "400 field.bad.value.type ");
  EXPECT_EQ(Value(5, "storageDepth"), "14");
  EXPECT_EQ(Value(5, "expirationDate"), "2024-05-01T10:00:00.5+03:00");
  // A list with an unknown id writes nothing, even its valid items.
  EXPECT_EQ(Upsert(5, {{Field("contacts"), "new"}, {999, "x"}}),
            "400 field.not.exist field not exist for managed domains id=999");
  EXPECT_EQ(Value(5, "contacts"), "anything at all");
}

TEST_F(Fields, TheNameFieldRenamesAndARenameWritesIt) {
  EXPECT_EQ(Upsert(5, {{Field("name"), "  Hosted Shop "}}), "ok");
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE id = 5 AND name = '  Hosted Shop '"), 1);
  EXPECT_EQ(Upsert(5, {{Field("name"), ""}}), "ok");  // stored, no rename
  EXPECT_EQ(Value(5, "name"), "");
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE id = 5 AND name = '  Hosted Shop '"), 1);
  EXPECT_EQ(Upsert(5, {{Field("contacts"), "x"}}, stranger_),
            "401 error.not.admin.role.in.domain Error: the user does not have an admin role in this domain5");
  EXPECT_EQ(Upsert(77, {{Field("contacts"), "x"}}), "400 domain.not.found domain with id [77] not found");

  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              return svc_->UpdateDomain(c, nullptr, User(user_), 6, "  Renamed  ").error();
            })));
  EXPECT_EQ(Value(6, "name"), "  Renamed  ");
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE id = 6 AND name = 'Renamed'"), 1);
}

TEST_F(Fields, LookUpsByValueAndTheListsOfManagedDomains) {
  InsertDomain(7, "Seven", user_, "vms/managed", /*deleted=*/true);
  ASSERT_EQ(Upsert(5, {{Field("contacts"), "shared"}, {Field("analytic"), "Standard"}}), "ok");
  ASSERT_FALSE(s_.db
                   ->Exec("INSERT INTO domain_fields_values (field_id, domain_id, value) VALUES ($1, 7, 'shared'), "
                          "($1, 6, 'solo')",
                          Field("contacts"))
                   .error());
  auto find = [&](const std::string& field, const std::string& value) -> std::string {
    auto c = s_.CreateContext();
    std::string out;
    core::Error err = c->DoInCurrentContext([&]() -> core::Error {
      out = std::to_string(TC_TRY(svc_->FindDomainIDByField(*c, field, value)));
      return nullptr;
    });
    return err ? Text(err) : out;
  };
  EXPECT_EQ(find("contacts", "solo"), "6");
  EXPECT_EQ(find("contacts", "shared"), "400 field.value.not.unique.for.domain field value set for more than 1 domain");
  EXPECT_EQ(find("contacts", "nobody"), "400 field.value.not.set.for.domain no domains with this field value");
  EXPECT_EQ(find("nosuch", "x"), "400 field.not.exist field not exist for managed domains");

  util::ListPageParamsImpl p;
  p.SetLimit(20);
  auto c = s_.CreateContext();
  auto page = svc_->ListDomainsByUserPagedNotTx(*c, {}, User(user_), p);
  ASSERT_TRUE(page.ok()) << Text(page.error());
  ASSERT_EQ(page->Domains.size(), 2u);
  EXPECT_EQ(page->Domains[0].DomainManagedFields.size(), 7u);  // managed: every field
  EXPECT_TRUE(page->Domains[1].DomainManagedFields.empty());   // on-site: none
  auto all = svc_->ListAllDomains(*c, std::nullopt, std::nullopt);
  ASSERT_TRUE(all.ok());
  for (const auto& d : all->Domains) {
    if (d.DomainWithRole.Domain.ID == 5) {
      EXPECT_EQ(d.DomainManagedFields.size(), 2u);  // only the fields with a value
    }
  }
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& tc) -> core::Error {
              auto fields = TC_TRY(svc_->GetDomainFieldsValues(tc, 999));
              EXPECT_EQ(fields.size(), 7u);
              for (const auto& f : fields) EXPECT_FALSE(f.Value.has_value());
              return nullptr;
            })));
}

}  // namespace
}  // namespace local_tarvocloud::service::domain
