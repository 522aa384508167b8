#include <gtest/gtest.h>

#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/more.h"
#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "testing/faketvr/faketvr.h"

namespace local_tarvocloud::service::domain {
namespace {

using testsupport::DomainTest;

class Changes : public DomainTest {
 protected:
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    stranger_ = AddUser("stranger@example.com");
    InsertDomain(5, "Five", user_);
    InsertDomain(6, "Hosted", user_, "vms/managed");
    // Both installations are connected to the tunnel stand-in, reached by the real client.
    UseTunnelStandIn();
    faketvr_->Connect(5, {});
    faketvr_->Connect(6, {});
  }
  // The connection keys that an unbind reached.
  std::vector<std::string> Unbound() { return faketvr_->KeysOf("/api/v1/cc/domain/unbind"); }
  std::string Rename(int64_t id, const std::string& name, int64_t by) {
    std::string out;
    core::Error err = Tx([&](model::TVCContext& c) -> core::Error {
      out = TC_TRY(svc_->UpdateDomain(c, nullptr, User(by), id, name)).DomainWithRole.Domain.Name;
      return nullptr;
    });
    return err ? Text(err) : out;
  }
  std::string NameOf(int64_t id) {
    std::string name;
    EXPECT_FALSE(s_.db->QueryRow("SELECT name FROM domain WHERE id = $1", id).Scan(name));
    return name;
  }
  bool Deleted(int64_t id) {
    return Count("SELECT count(*) FROM domain WHERE history_time IS NOT NULL AND id = " + std::to_string(id)) == 1;
  }
  int64_t stranger_ = 0;
};

TEST_F(Changes, RenamesAndTheirRefusals) {
  struct Case {
    int64_t id;
    std::string name;
    bool by_stranger;
    std::string want, stored;
  } cases[] = {
      {5, "  Depot  ", false, "Depot", "Depot"},
      {5, "", false, "Depot", "Depot"},
      {5, std::string(100, 'x'), false, std::string(100, 'x'), std::string(100, 'x')},
      {5, " " + std::string(101, 'y') + " ", false, "400 error.domain.name.too.long", std::string(100, 'x')},
      {5, "   ", false, "400 error.domain.name.cant.be.blank", std::string(100, 'x')},
      {5, "Mine", true,
       "401 error.not.admin.role.in.domain Error: the user does not have an admin role in this domain5",
       std::string(100, 'x')},
      {6, "", false, "403 error.forbidden.update.domain.name update domain name forbidden for managed domain",
       "Hosted"},
      {77, "x", false, "404 domain.not.found domain with id [77] not found", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Rename(c.id, c.name, c.by_stranger ? stranger_ : user_), c.want) << c.name;
    if (c.id != 77) {
      EXPECT_EQ(NameOf(c.id), c.stored) << c.name;
    }
  }
}

TEST_F(Changes, ADeletionIsAnnouncedOnlyAfterItsCommit) {
  double before = ActiveDomainsGauge();
  // Rolled back by a later failure of the same scope: no unbind, no message, no metric.
  core::Error err = Tx([&](model::TVCContext& c) -> core::Error {
    TC_CHECK(svc_->DeleteDomain(c, nullptr, nullptr, 5));
    return core::errors::New("later step failed");
  });
  EXPECT_EQ(Text(err), "later step failed");
  EXPECT_FALSE(Deleted(5));
  EXPECT_TRUE(Unbound().empty());
  EXPECT_TRUE(queue_->shared.empty());
  EXPECT_EQ(ActiveDomainsGauge(), before);

  ASSERT_FALSE(Tx([&](model::TVCContext& c) { return svc_->DeleteDomain(c, nullptr, nullptr, 5); }));
  EXPECT_TRUE(Deleted(5));
  EXPECT_EQ(Unbound(), std::vector<std::string>{"5_0"});
  ASSERT_EQ(queue_->shared.size(), 1u);
  EXPECT_EQ(queue_->shared[0].Type, "tvdEventDeleteDomain");
  EXPECT_EQ(queue_->shared[0].UserID, user_);
  EXPECT_EQ(queue_->shared[0].DomainIDs.value_or(std::vector<int64_t>{}), std::vector<int64_t>{5});
  EXPECT_EQ(ActiveDomainsGauge(), before - 1);
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE id = 5 AND history_user_id IS NULL"), 1);

  // A second deletion finds no live domain; a caller domain may delete only itself.
  model::Domain six;
  six.ID = 6;
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->DeleteDomain(c, nullptr, nullptr, 5); })),
            "404 domain.not.found domain with id [5] not found");
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->DeleteDomain(c, &six, nullptr, 5); })),
            "domainID can delete only himself");
  model::User stranger = User(stranger_);
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) { return svc_->DeleteDomain(c, nullptr, &stranger, 6); })).substr(0, 35),
            "401 error.not.admin.role.in.domain ");
  EXPECT_FALSE(Deleted(6));
  EXPECT_EQ(Unbound().size(), 1u);

  ASSERT_FALSE(Tx([&](model::TVCContext& c) { return svc_->UnmarkDomainAsDeleted(c, 5); }));
  EXPECT_FALSE(Deleted(5));
  ASSERT_FALSE(Tx([&](model::TVCContext& c) { return svc_->UnmarkDomainAsDeleted(c, 5); }));
}

TEST_F(Changes, DropNamesTheAdministratorAndRefusesTheDemoDomain) {
  s_.Config().App().DemoDomainID = 6;
  auto drop = [&](int64_t id, int64_t by) {
    return Text(Tx([&](model::TVCContext& c) { return svc_->Drop(c, User(by), id); }));
  };
  EXPECT_EQ(drop(6, user_), "400 cant.delete.demo.domain");
  EXPECT_EQ(drop(5, stranger_), "403 not.admin.of.domain");
  EXPECT_EQ(drop(77, user_), "400 domain.not.found");
  EXPECT_TRUE(Unbound().empty());
  EXPECT_EQ(drop(5, user_), "ok");
  EXPECT_EQ(Count("SELECT history_user_id FROM domain WHERE id = 5"), user_);
  EXPECT_EQ(Unbound(), std::vector<std::string>{"5_0"});
  EXPECT_TRUE(queue_->shared.empty());
}

TEST_F(Changes, TheDataLoaderStateIsStoredEvenWhenTheInstallationIsOffline) {
  bool stored = true;
  // The refusal, else the failure to tell the installation, as text.
  auto change = [&](int64_t id, int64_t by, bool on) {
    auto c = s_.CreateContext();
    auto r = svc_->ChangeDomainDataLoaderStateNotTx(*c, User(by), id, on);
    stored = r.ok();
    return Text(r.ok() ? r->TellError : r.error());
  };
  ASSERT_FALSE(s_.db->Exec("UPDATE domain SET run_data_loader = false").error());
  EXPECT_EQ(change(5, stranger_, true).substr(0, 35), "403 error.not.admin.role.in.domain ");
  EXPECT_FALSE(stored);
  EXPECT_TRUE(faketvr_->KeysOf("/api/v1/cc/domains/data-loader").empty());
  faketvr_->Disconnect(5);
  EXPECT_EQ(change(5, user_, true), "domain with id 5 isn't connected to tvrserver");
  EXPECT_TRUE(stored) << "stored, though the installation was not told";
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE run_data_loader"), 1);
  // Back online, each connection is told in turn.
  faketvr_->Connect(5, {});
  faketvr_->Connect(5, {});
  faketvr_->Answer("/api/v1/cc/domains/data-loader", {.status = 204, .content_type = "", .body = ""});
  EXPECT_EQ(change(5, user_, false), "ok");
  EXPECT_TRUE(stored);
  EXPECT_EQ(faketvr_->KeysOf("/api/v1/cc/domains/data-loader"), (std::vector<std::string>{"5_0", "5_1"}));
  EXPECT_EQ(faketvr_->Calls().back().query, "enabled=false");
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE run_data_loader"), 0);
  EXPECT_EQ(change(77, user_, true), "404 domain.not.found domain with id [77] not found");
  EXPECT_FALSE(stored);
  ASSERT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
    TC_CHECK(svc_->UpdateCreateUser(c, 5, stranger_));
    return nullptr;
  }));
  EXPECT_EQ(Count("SELECT create_user_id FROM domain WHERE id = 5"), user_);
}

class QuotaUploader : public model::testsupport::UploaderStub {
 public:
  std::vector<std::pair<int64_t, int64_t>> set;  // (domain, size)
  core::Result<std::optional<model::StorageQuota>> UpdateQuotaForDomainAndUser(model::TVCContext&,
                                                                               const std::optional<model::Domain>& d,
                                                                               const std::optional<model::User>&,
                                                                               int64_t size) override {
    set.emplace_back(d ? d->ID : 0, size);
    return std::optional<model::StorageQuota>(model::StorageQuota{});
  }
};

TEST_F(Changes, QuotaChangesNeedASystemAdministrator) {
  auto uploader = std::make_shared<QuotaUploader>();
  s_.slots.UploaderService = uploader;
  model::User admin = User(user_);
  admin.IsAdmin = true;
  auto quota = [&](int64_t id, const model::User& u, int64_t size) {
    auto c = s_.CreateContext();
    return Text(c->DoInCurrentContext([&] { return svc_->UpdateQuotaByDomainID(*c, id, u, size); }));
  };
  EXPECT_EQ(quota(5, model::User{}, 100), "400 user.not.found user is not found");
  EXPECT_EQ(quota(5, User(stranger_), 100), "400 admin.not.found admin is not found");
  EXPECT_EQ(quota(77, admin, 100), "404 domain.not.found domain with id [77] not found");
  EXPECT_TRUE(uploader->set.empty());
  EXPECT_EQ(quota(5, admin, 0), "ok");  // nothing changes
  EXPECT_TRUE(uploader->set.empty());
  EXPECT_EQ(quota(5, admin, 4096), "ok");
  EXPECT_EQ(Count("SELECT mm_size FROM domain WHERE id = 5"), 4096);
  EXPECT_EQ(uploader->set, (std::vector<std::pair<int64_t, int64_t>>{{5, 4096}}));
}

}  // namespace
}  // namespace local_tarvocloud::service::domain
