#include <gtest/gtest.h>

#include <functional>

#include "local-tarvocloud/handler/backend/models/models.h"
#include "local-tarvocloud/model/site.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/domain/testing/testsupport.h"

namespace local_tarvocloud::service::domain {
namespace {

class RecordingSites : public model::testsupport::CustomerServiceStub {
 public:
  std::vector<model::CreateSiteParams> created;
  std::vector<std::string> switched;
  core::Error delete_error;
  std::vector<int64_t> deleted;
  core::Result<model::Site> CreateSite(model::DBContext&, const model::CreateSiteParams& p) override {
    created.push_back(p);
    model::Site s;
    s.ID = 900 + static_cast<int64_t>(created.size());
    return s;
  }
  std::function<void()> on_delete;
  core::Error DeleteDomainSites(model::DBContext&, int64_t id) override {
    deleted.push_back(id);
    if (on_delete) on_delete();
    return delete_error;
  }
  core::Error SwitchDomainSites(model::DBContext&, int64_t id, const std::string& status) override {
    switched.push_back(std::to_string(id) + ":" + status);
    return nullptr;
  }
};

class ServiceRoles : public testsupport::RecordingRoles {
 public:
  std::vector<int64_t> service_domains;
  core::Error AssignServiceDomainRoleToAllUsers(model::DBContext&, const model::Domain& d) override {
    service_domains.push_back(d.ID);
    return nullptr;
  }
};

class Managed : public testsupport::DomainTest {
 protected:
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    s_.slots.CustomerService = sites_;
    s_.slots.RoleService = service_roles_;
    s_.Config().App().VSAASModeDomainWithSingleNodeMaxNumber = 25;
  }
  int64_t Field(const std::string& name) { return Count("SELECT id FROM domain_fields WHERE name = '" + name + "'"); }
  std::string CreateSingle(const std::string& name) {
    auto c = s_.CreateContext();
    auto made = svc_->CreateSingleNodeManagedDomainFromFields(*c, User(user_), {{Field("name"), name}});
    return made.ok() ? std::to_string(made->SiteID) : Text(made.error());
  }
  std::shared_ptr<RecordingSites> sites_ = std::make_shared<RecordingSites>();
  std::shared_ptr<ServiceRoles> service_roles_ = std::make_shared<ServiceRoles>();
};

TEST_F(Managed, CreationNeedsANameAndKeepsTheValuesAsSent) {
  auto create = [&](std::vector<FieldInput> items) -> std::string {
    auto c = s_.CreateContext();
    auto id = svc_->CreateManagedDomainFromFields(*c, User(user_), items);
    return id.ok() ? std::to_string(*id) : Text(id.error());
  };
  EXPECT_EQ(create({{Field("contacts"), "x"}}), "400 domain.name.required domain name is required");
  EXPECT_EQ(create({{Field("name"), "   "}}), "empty domain name");
  // One field twice: the values meet the unique index and nothing remains.
  EXPECT_NE(create({{Field("contacts"), "a"}, {Field("contacts"), "b"}, {Field("name"), "Twice"}}).find("unique"),
            std::string::npos);
  EXPECT_EQ(Count("SELECT count(*) FROM domain"), 0);
  std::string first = create({{Field("name"), "Shop"}, {Field("analytic"), "Basic"}});
  std::string second = create({{Field("name"), "Shop"}});
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE type = 'vms/managed' AND name = 'Shop_1' AND id = " + second), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM domain_fields_values WHERE value = 'Shop' AND domain_id = " + second), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM domain_fields_values WHERE domain_id = " + first), 2);
}

TEST_F(Managed, SingleNodeDomainsUpToTheLimitWithTheirSite) {
  std::string site = CreateSingle("My Shop");
  ASSERT_EQ(site, "901");
  ASSERT_EQ(sites_->created.size(), 1u);
  const auto& p = sites_->created[0];
  EXPECT_EQ(p.Name.value_or(""), "MyShop");
  EXPECT_EQ(p.Description.value_or("-"), "");
  EXPECT_EQ(p.ArchiveDepth.value_or(-1), 0);
  EXPECT_EQ(p.CamerasCount->WithEmbeddedDetector.value_or(0), 16);
  EXPECT_EQ(p.CamerasCount->WithConstRecord.value_or(-1), 0);
  for (int i = 1; i < 25; i++) ASSERT_EQ(CreateSingle("Shop " + std::to_string(i)), std::to_string(901 + i)) << i;
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE type = 'vms/managed'"), 25);
  EXPECT_EQ(CreateSingle("One too many"), "400 domain.creation.limit.exceeded domains creation limit exceeded");
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE type = 'vms/managed'"), 25);
}

TEST_F(Managed, DeletionIsUndoneWhenTheSitesCannotGo) {
  InsertDomain(5, "Hosted", user_, "vms/managed");
  InsertDomain(6, "Other", user_, "vms/managed");
  ASSERT_FALSE(s_.db
                   ->Exec("INSERT INTO domain_fields_values (field_id, domain_id, value) VALUES ($1, 5, 'c-1'), ($1, "
                          "6, 'c-2')",
                          Field("contacts"))
                   .error());
  auto drop = [&](ManagedDomainRef ref) {
    auto c = s_.CreateContext();
    return Text(svc_->DeleteManagedDomainBy(*c, User(user_), ref));
  };
  EXPECT_EQ(drop({}), "400 params.not.set domainId or field not set");
  EXPECT_EQ(drop({77, std::nullopt, ""}), "400 domain.not.found domain with id [77] not found");
  sites_->delete_error = core::errors::New("sites with ids: [1] is modify now");
  EXPECT_EQ(drop({5, std::nullopt, ""}), "sites with ids: [1] is modify now");
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE id = 5 AND history_time IS NULL"), 1);
  sites_->delete_error = nullptr;
  EXPECT_EQ(drop({std::nullopt, "contacts", "c-2"}), "ok");  // by field value
  EXPECT_EQ(Count("SELECT history_user_id FROM domain WHERE id = 6 AND history_time IS NOT NULL"), user_);
  EXPECT_EQ(sites_->deleted, (std::vector<int64_t>{5, 6}));

  auto c = s_.CreateContext();
  EXPECT_EQ(Text(svc_->SwitchManagedDomainBy(*c, {5, "contacts", "c-2"}, "deactivate")), "ok");  // the id wins
  EXPECT_EQ(sites_->switched, std::vector<std::string>{"5:deactivate"});
}

// The undo of a deletion that fails too is logged with its own failure; the reply stays the
// sites' failure.
TEST_F(Managed, AFailedUndoLogsItsOwnError) {
  InsertDomain(5, "Hosted", user_, "vms/managed");
  sites_->delete_error = core::errors::New("sites with ids: [1] is modify now");
  // The domains' table goes away while the sites are asked, so the undo cannot run.
  sites_->on_delete = [&] { ASSERT_FALSE(s_.db->Exec("ALTER TABLE domain RENAME TO domain_away").error()); };
  size_t before = s_.sink->Lines().size();
  auto c = s_.CreateContext();
  std::string got = Text(svc_->DeleteManagedDomainBy(*c, User(user_), {5, std::nullopt, ""}));
  ASSERT_FALSE(s_.db->Exec("ALTER TABLE domain_away RENAME TO domain").error());
  EXPECT_EQ(got, "sites with ids: [1] is modify now");
  std::string line;
  auto lines = s_.sink->Lines();
  for (size_t i = before; i < lines.size(); i++)
    if (lines[i].find("failed un mark domain as deleted") != std::string::npos) line = lines[i];
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.find("does not exist"), std::string::npos) << line;
  EXPECT_EQ(line.find("is modify now"), std::string::npos) << line;
  EXPECT_NE(line.find("\"domainId\":\"5\""), std::string::npos) << line;
}

TEST_F(Managed, OneServiceDomain) {
  model::Domain first, again;
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              first = TC_TRY(svc_->GetServiceDomainOrCreateIfNeeded(c));
              again = TC_TRY(svc_->GetServiceDomainOrCreateIfNeeded(c));
              return nullptr;
            })));
  EXPECT_EQ(first.ID, again.ID);
  EXPECT_EQ(first.Name.rfind("ServiceDomain-", 0), 0u);
  EXPECT_EQ(first.Name.size(), 24u);
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE is_service AND NOT is_visible AND create_user_id IS NULL AND "
                  "private_key LIKE '-----BEGIN RSA PRIVATE KEY-----%'"),
            1);
  EXPECT_EQ(service_roles_->service_domains, (std::vector<int64_t>{first.ID, first.ID}));
  InsertDomain(50, "Second", user_);
  ASSERT_FALSE(s_.db->Exec("UPDATE domain SET is_service = true WHERE id = 50").error());
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->FindServiceDomainWithCheck(c).error(); })),
            "multiple service domains created");
}

}  // namespace
}  // namespace local_tarvocloud::service::domain
