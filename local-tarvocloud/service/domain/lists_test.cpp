#include <gtest/gtest.h>

#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "local-tarvocloud/util/params.h"
#include "testing/faketvr/faketvr.h"

namespace local_tarvocloud::service::domain {
namespace {

using testsupport::DomainTest;

class Lookups : public DomainTest {};

TEST_F(Lookups, LiveAndDeletedDomains) {
  int64_t other = AddUser("other@example.com");
  InsertDomain(1, "Shop", user_);
  InsertDomain(2, "Shop", user_, "vms/on-site", /*deleted=*/true);
  InsertDomain(3, "Shop", other, "vms/on-site", /*deleted=*/true);
  InsertDomain(4, "Twin", user_);
  InsertDomain(5, "Twin", other);
  InsertDomain(6, "Ended", other);
  Grant(6, user_, /*ended=*/true);
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              EXPECT_FALSE(TC_TRY(svc_->FindByID(c, 2)).has_value());
              auto any = TC_TRY(svc_->GetDomainAnyByID(c, 2));
              EXPECT_TRUE(any && any->HistoryTime.has_value());
              EXPECT_FALSE(TC_TRY(svc_->GetDomainAnyByID(c, 99)).has_value());
              EXPECT_EQ(Text(svc_->FindByIDEnsureExist(c, 42).error()), "domain with id [42] not found");
              EXPECT_EQ(TC_TRY(svc_->FindByIDEnsureExist(c, 1)).Name, "Shop");
              EXPECT_EQ(TC_TRY(svc_->FindSingleByNameEnsure(c, "Shop")).value_or(model::Domain{}).ID, 1);
              EXPECT_FALSE(TC_TRY(svc_->FindSingleByNameEnsure(c, "shop")).has_value());
              EXPECT_EQ(Text(svc_->FindSingleByNameEnsure(c, "Twin").error()), "500 too many domains with name Twin");
              std::vector<int64_t> ids;
              for (const auto& d : TC_TRY(svc_->ListDomainsByUser(c, User(user_)))) ids.push_back(d.ID);
              std::sort(ids.begin(), ids.end());
              EXPECT_EQ(ids, (std::vector<int64_t>{1, 4}));
              ids.clear();
              for (const auto& d : TC_TRY(svc_->ListDomainsByCreateUserIDs(c, {other}))) ids.push_back(d.ID);
              std::sort(ids.begin(), ids.end());
              EXPECT_EQ(ids, (std::vector<int64_t>{5, 6}));
              EXPECT_TRUE(TC_TRY(svc_->ListDomainsByCreateUserIDs(c, {})).empty());
              auto seen = TC_TRY(svc_->FindDomainWithAdditionalDataByIDAndUserID(c, 1, user_))
                              .value_or(model::DomainWithAdditionalData{});
              EXPECT_EQ(seen.DomainWithRole.Domain.ID, 1);
              EXPECT_EQ(seen.DomainWithRole.Role.value_or(model::Role{}).Name, "admin");
              EXPECT_FALSE(seen.ArmedMode);
              EXPECT_FALSE(TC_TRY(svc_->FindDomainWithAdditionalDataByIDAndUserID(c, 6, user_)).has_value());
              auto counts = TC_TRY(svc_->CountDomains(c));
              EXPECT_EQ(counts.Live, 4);
              EXPECT_EQ(counts.Deleted, 2);
              return nullptr;
            })));
}

TEST_F(Lookups, FilesLeadToTheirDomainOnlyWhenReadyAndLive) {
  InsertDomain(1, "Shop", user_);
  ASSERT_FALSE(s_.db
                   ->Exec("INSERT INTO file_info (id, domain_id, key, size, create_time, ready, history_time) VALUES "
                          "(10, 1, 'k10', 1, now(), true, NULL), (11, 1, 'k11', 1, now(), false, NULL), "
                          "(12, 1, 'k12', 1, now(), true, now())")
                   .error());
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              EXPECT_EQ(TC_TRY(svc_->FindDomainByFileInfoID(c, 10)).value_or(model::Domain{}).ID, 1);
              EXPECT_FALSE(TC_TRY(svc_->FindDomainByFileInfoID(c, 11)).has_value());
              EXPECT_FALSE(TC_TRY(svc_->FindDomainByFileInfoID(c, 12)).has_value());
              EXPECT_FALSE(TC_TRY(svc_->FindDomainByUploadedFileID(c, "404")).has_value());
              return nullptr;
            })));
}

// Connection states come from the tunnel stand-in through the real tunnel client.
class Lists : public DomainTest {
 protected:
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    UseTunnelStandIn();
  }
  core::Result<model::DomainPage> Page(const std::vector<std::string>& kinds, int limit, int64_t offset,
                                       int64_t user = 0) {
    util::ListPageParamsImpl p;
    p.SetLimit(limit);
    p.SetOffset(offset);
    auto c = s_.CreateContext();
    return svc_->ListDomainsByUserPagedNotTx(*c, kinds, User(user ? user : user_), p);
  }
  void Synced(int64_t id, const std::string& domain_version, const std::string& sync_version) {
    ASSERT_FALSE(s_.db
                     ->Exec("INSERT INTO tvn_sync_security (domain_id, domain_version, sync_version) VALUES ($1, $2, "
                            "$3)",
                            id, domain_version, sync_version)
                     .error());
  }
  static model::ConnectionInfo Conn(const std::string& addr, std::vector<std::string> prefixes = {},
                                    std::vector<std::string> caps = {}) {
    model::ConnectionInfo ci;
    ci.ConnKey = addr + "-key";
    ci.PublicAddr = addr;
    ci.NameTvrServer = "tvr-1";
    if (!prefixes.empty()) ci.PrivateURLPrefixes = prefixes;
    if (!caps.empty()) {
      ci.DomainInfoMsg.emplace();
      ci.DomainInfoMsg->Capabilities.emplace();
      ci.DomainInfoMsg->Capabilities->VMSCapabilities = caps;
    }
    return ci;
  }
};

TEST_F(Lists, PagesCountTheUsersLiveDomainsOfTheKinds) {
  InsertDomain(1, "A", user_);
  InsertDomain(2, "B", user_, "vms/managed");
  InsertDomain(3, "C", user_, "device/tunnel");
  InsertDomain(4, "D", user_, "vms/on-site", /*deleted=*/true);
  InsertDomain(5, "E", user_);
  struct Case {
    std::vector<std::string> kinds;
    int limit;
    int64_t offset;
    std::vector<int64_t> ids;
    int64_t total;
  } cases[] = {
      {{}, 20, 0, {1, 2, 3, 5}, 4},       {{}, 2, 1, {2, 3}, 4}, {{"vms/on-site", "vms/managed"}, 20, 0, {1, 2, 5}, 3},
      {{"device/tunnel"}, 20, 0, {3}, 1}, {{}, 20, 10, {}, 4},
  };
  for (const auto& c : cases) {
    auto page = Page(c.kinds, c.limit, c.offset);
    ASSERT_TRUE(page.ok()) << Text(page.error());
    std::vector<int64_t> ids;
    for (const auto& d : page->Domains) ids.push_back(d.DomainWithRole.Domain.ID);
    EXPECT_EQ(ids, c.ids) << c.limit << " " << c.offset;
    EXPECT_EQ(page->Page.Total, c.total);
    EXPECT_EQ(page->Page.Count, static_cast<long long>(c.ids.size()));
    for (const auto& d : page->Domains) EXPECT_EQ(d.DomainWithRole.Role.value_or(model::Role{}).Name, "admin");
  }
  // No active role: nothing, and the tunnel is not asked.
  size_t asked = faketvr_->Listed().size();
  auto none = Page({}, 20, 0, AddUser("nobody@example.com"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Page.Total, 0);
  EXPECT_TRUE(none->Domains.empty());
  EXPECT_EQ(faketvr_->Listed().size(), asked);
}

TEST_F(Lists, ConnectionStateComesFromTheTunnelInOneCall) {
  InsertDomain(1, "Synced", user_);
  InsertDomain(2, "Behind", user_);
  InsertDomain(3, "NoRow", user_);
  InsertDomain(4, "Camera", user_, "device/tunnel");
  InsertDomain(5, "Apps", user_);
  InsertDomain(6, "Away", user_);
  Synced(1, "20260301100000", "20260301100000");
  Synced(2, "20260301090000", "20260301100000");
  Synced(5, "20260301110000", "20260301100000");
  Synced(6, "20260301100000", "20260301100000");
  faketvr_->Connect(1, Conn("a.example"));
  faketvr_->Connect(1, Conn("second.example"));
  faketvr_->Connect(2, Conn("b.example"));
  faketvr_->Connect(3, Conn("c.example"));
  faketvr_->Connect(4, Conn("d.example", {"webclient"}));
  faketvr_->Connect(
      5, Conn("e.example", {"webclient", "failover"}, {"agent.cap.web.configurator", "agent.cap.nbl.proxy"}));
  auto page = Page({}, 20, 0);
  ASSERT_TRUE(page.ok()) << Text(page.error());
  ASSERT_EQ(faketvr_->Listed().size(), 1u);
  EXPECT_EQ(faketvr_->Listed()[0], (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));
  struct Want {
    std::string status, pub, web, failover, configurator, authority, key;
  } want[] = {
      {"online", "//a.example/", "//a.example/", "", "", "", ""},
      {"offline", "", "", "", "", "", ""},
      {"offline", "", "", "", "", "", ""},
      {"online", "//d.example/webclient/", "", "", "", "", ""},
      {"online", "//e.example/webclient/", "//e.example/webclient/", "//e.example/failover/",
       "//e.example/webclient/configurator/", "tvr-1", "e.example-key"},
      {"offline", "", "", "", "", "", ""},
  };
  ASSERT_EQ(page->Domains.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    const auto& d = page->Domains[i];
    EXPECT_EQ(d.Status, want[i].status) << i;
    EXPECT_EQ(d.PublicURL, want[i].pub) << i;
    EXPECT_EQ(d.WebClientURL, want[i].web) << i;
    EXPECT_EQ(d.FailoverURL, want[i].failover) << i;
    EXPECT_EQ(d.WebConfiguratorURL, want[i].configurator) << i;
    EXPECT_EQ(d.CloudAuthority, want[i].authority) << i;
    EXPECT_EQ(d.CloudConnKey, want[i].key) << i;
  }

  faketvr_->SetDown(true);
  auto offline = Page({}, 20, 0);
  ASSERT_TRUE(offline.ok()) << Text(offline.error());
  for (const auto& d : offline->Domains) {
    EXPECT_EQ(d.Status, "offline");
    EXPECT_EQ(d.PublicURL, "");
  }
  EXPECT_NE(s_.sink->Text().find("error on connecting to tvr"), std::string::npos);

  faketvr_->SetDown(false);
  auto one = [&](int64_t id) {
    auto c = s_.CreateContext();
    return svc_->FindDomainWithAdditionalDataAndConnectionInfoByIDAndUserID(*c, id, user_);
  };
  EXPECT_EQ(one(5)->WebConfiguratorURL, "//e.example/webclient/configurator/");
  EXPECT_EQ(one(2)->Status, "offline");
  EXPECT_EQ(Text(one(77).error()), "404 domain.not.found domain with id [77] not found");
}

TEST_F(Lists, AllDomainsByNameWithDeletedOnesAndACap) {
  ASSERT_FALSE(s_.db
                   ->Exec("INSERT INTO domain (create_time, name, mm_size, history_time) SELECT now(), 'n' || "
                          "lpad(i::text, 6, '0'), 0, CASE WHEN i % 2 = 0 THEN now() END FROM generate_series(1, 10005) "
                          "i")
                   .error());
  auto all = [&](std::optional<int64_t> limit, std::optional<int64_t> offset) {
    auto c = s_.CreateContext();
    return svc_->ListAllDomains(*c, limit, offset);
  };
  auto first = all(std::nullopt, std::nullopt);
  ASSERT_TRUE(first.ok()) << Text(first.error());
  EXPECT_EQ(first->Page.Count, 20);
  EXPECT_EQ(first->Page.Total, 10005);
  EXPECT_EQ(first->Domains.front().DomainWithRole.Domain.Name, "n000001");
  EXPECT_EQ(first->Domains[1].DomainWithRole.Domain.Name, "n000002");  // a deleted one
  EXPECT_EQ(first->Domains.front().DomainWithRole.Domain.Type, "vms/on-site");
  EXPECT_FALSE(first->Domains.front().DomainWithRole.Role.has_value());
  EXPECT_EQ(all(50000, std::nullopt)->Page.Count, 10000);
  EXPECT_EQ(all(10000, 10000)->Page.Count, 5);
  EXPECT_EQ(all(3, 10003)->Domains.back().DomainWithRole.Domain.Name, "n010005");
}

}  // namespace
}  // namespace local_tarvocloud::service::domain
