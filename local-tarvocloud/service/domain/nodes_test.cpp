#include <gtest/gtest.h>

#include <algorithm>

#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "local-tarvocloud/util/params.h"
#include "platform/redis/redis.h"

namespace local_tarvocloud::service::domain {
namespace {

using testsupport::DomainTest;

// A database of its own on the shared server, so no other test meets these keys.
constexpr int kRedisDB = 13;

class Nodes : public DomainTest {
 protected:
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    std::string addr = tctest::require::Env("TC_REDIS_ADDR");
    TC_REQUIRE(!addr.empty(), "TC_REDIS_ADDR not set");
    ::redis::Options o;
    o.addr = addr;
    o.db = kRedisDB;
    s_.redis = *::redis::NewPool(o);
    InsertDomain(17, "Depot", user_);
    (void)s_.redis->Do({"DEL", key_, latest_});
  }
  void TearDown() override {
    if (s_.redis) (void)s_.redis->Do({"DEL", key_, latest_});
  }
  static model::DomainNode N(const std::string& name, const std::string& status) {
    model::DomainNode n;
    n.Name = name;
    n.Status = status;
    return n;
  }
  std::string Report(const std::vector<model::DomainNode>& nodes) {
    return Text(Tx([&](model::TVCContext& c) {
      model::Domain d;
      d.ID = 17;
      c.GetTx();  // the status report's scope has its transaction already
      return svc_->UpdateDomainNodes(c, d, nodes);
    }));
  }
  // "name=status" of live nodes by name, and the count of marked ones.
  std::vector<std::string> Live() {
    std::vector<std::string> out;
    auto rows = s_.db->Query(
        "SELECT name || '=' || status FROM domain_node WHERE domain_id = 17 AND history_time IS "
        "NULL ORDER BY name");
    EXPECT_TRUE(rows.ok());
    while (rows->Next()) {
      std::string s;
      EXPECT_FALSE(rows->Scan(s));
      out.push_back(s);
    }
    return out;
  }
  int64_t Marked() { return Count("SELECT count(*) FROM domain_node WHERE history_time IS NOT NULL"); }
  int64_t IDOf(const std::string& name) {
    return Count("SELECT id FROM domain_node WHERE history_time IS NULL AND name = '" + name + "'");
  }
  std::string key_ = DomainNodesCacheKey(17);
  std::string latest_ = key_ + ":latest";
};

TEST_F(Nodes, AnUnchangedReportTouchesNoTable) {
  ASSERT_EQ(Report({N("srv-1", "ok"), N("srv-2", "ok")}), "ok");
  EXPECT_EQ(Live(), (std::vector<std::string>{"srv-1=ok", "srv-2=ok"}));
  EXPECT_EQ(key_, "domain:17:domainNodesCache");
  EXPECT_EQ(*::redis::String(s_.redis->Do({"GET", key_})),
            R"([{"id":0,"name":"srv-1","status":"ok"},{"id":0,"name":"srv-2","status":"ok"}])");
  int64_t ttl = *::redis::Int(s_.redis->Do({"TTL", key_}));
  EXPECT_GT(ttl, 55);
  EXPECT_LE(ttl, 60);
  // Rows changed behind the service's back stay as they are: the repeat reads nothing.
  ASSERT_FALSE(s_.db->Exec("UPDATE domain_node SET status = 'edited'").error());
  ASSERT_EQ(Report({N("srv-1", "ok"), N("srv-2", "ok")}), "ok");
  EXPECT_EQ(Live(), (std::vector<std::string>{"srv-1=edited", "srv-2=edited"}));
  // Once the cache is gone the same report is compared with the rows again.
  ASSERT_FALSE(s_.db->Exec("UPDATE domain_node SET status = 'ok'").error());
  (void)s_.redis->Do({"DEL", key_});
  int64_t before = Count("SELECT max(id) FROM domain_node");
  ASSERT_EQ(Report({N("srv-1", "ok"), N("srv-2", "ok")}), "ok");
  EXPECT_EQ(Live(), (std::vector<std::string>{"srv-1=ok", "srv-2=ok"}));
  EXPECT_EQ(Count("SELECT max(id) FROM domain_node"), before);
  EXPECT_EQ(Marked(), 0);
}

TEST_F(Nodes, AReportRolledBackIsNotCached) {
  ASSERT_EQ("rolled back", Text(Tx([&](model::TVCContext& c) -> core::Error {
              model::Domain d;
              d.ID = 17;
              c.GetTx();
              TC_CHECK(svc_->UpdateDomainNodes(c, d, {N("srv-1", "ok")}));
              return core::errors::New("rolled back");
            })));
  EXPECT_TRUE(Live().empty());
  EXPECT_TRUE(s_.redis->Do({"GET", key_})->IsNil()) << "nothing claims the report was applied";
  // The repeat is applied.
  ASSERT_EQ(Report({N("srv-1", "ok")}), "ok");
  EXPECT_EQ(Live(), std::vector<std::string>{"srv-1=ok"});
}

// Two reports of one domain at once, the earlier one committing last: the cache never
// holds the earlier report, so the next report is compared with the rows again.
TEST_F(Nodes, OnlyTheLatestReportIsCached) {
  const std::string earlier = R"([{"id":0,"name":"srv-1","status":"ok"}])";
  const std::string later = R"([{"id":0,"name":"srv-2","status":"ok"}])";
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              model::Domain d;
              d.ID = 17;
              c.GetTx();
              TC_CHECK(svc_->UpdateDomainNodes(c, d, {N("srv-1", "ok")}));
              // The later report is taken and commits while the earlier one is still open.
              EXPECT_EQ(Report({N("srv-2", "ok")}), "ok");
              EXPECT_EQ(*::redis::String(s_.redis->Do({"GET", key_})), later);
              return nullptr;
            })));
  auto cached = s_.redis->Do({"GET", key_});
  ASSERT_TRUE(cached.ok());
  EXPECT_TRUE(cached->IsNil() || cached->str != earlier) << cached->str;
  // Both committed; the repeated latest report is compared with the rows and brings them in step.
  EXPECT_EQ(Live(), (std::vector<std::string>{"srv-1=ok", "srv-2=ok"}));
  ASSERT_EQ(Report({N("srv-2", "ok")}), "ok");
  EXPECT_EQ(Live(), std::vector<std::string>{"srv-2=ok"});
  EXPECT_EQ(*::redis::String(s_.redis->Do({"GET", key_})), later);
}

TEST_F(Nodes, ChangedVanishedAndDuplicateNodes) {
  ASSERT_EQ(Report({N("srv-1", "ok"), N("srv-2", "ok"), N("srv-3", "ok")}), "ok");
  int64_t one = IDOf("srv-1"), two = IDOf("srv-2");
  // srv-2 changes, srv-3 vanishes, "SRV-1" is another node, "new" comes twice.
  ASSERT_EQ(Report({N("srv-1", "ok"), N("srv-2", "down"), N("SRV-1", "ok"), N("new", "a"), N("new", "b")}), "ok");
  EXPECT_EQ(Live(), (std::vector<std::string>{"SRV-1=ok", "new=a", "srv-1=ok", "srv-2=down"}));
  EXPECT_EQ(IDOf("srv-1"), one);
  EXPECT_EQ(IDOf("srv-2"), two);
  EXPECT_EQ(Marked(), 1);
  EXPECT_NE(s_.sink->Text().find("Received multiple statuses for same node"), std::string::npos);
  // An existing node named twice takes the first status.
  ASSERT_EQ(Report({N("srv-1", "first"), N("srv-1", "second"), N("srv-2", "down"), N("SRV-1", "ok"), N("new", "a")}),
            "ok");
  EXPECT_EQ(Live(), (std::vector<std::string>{"SRV-1=ok", "new=a", "srv-1=first", "srv-2=down"}));
  // A node that comes back is a new row; the marked one stays.
  ASSERT_EQ(Report({N("srv-3", "ok")}), "ok");
  EXPECT_EQ(Live(), std::vector<std::string>{"srv-3=ok"});
  EXPECT_EQ(Marked(), 5);
  ASSERT_EQ(Report({}), "ok");
  EXPECT_TRUE(Live().empty());

  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              model::Domain d;
              d.ID = 17;
              util::ListPageParamsImpl p;
              p.SetLimit(10);
              auto page = TC_TRY(svc_->ListDomainNodesPaged(c, d, p));
              EXPECT_EQ(page.Page.Total, 0);
              EXPECT_TRUE(page.Nodes.empty());
              auto node = TC_TRY(svc_->FindNodeByID(c, one)).value_or(model::DomainNode{});
              EXPECT_EQ(node.Name, "srv-1");
              EXPECT_TRUE(node.HistoryTime.has_value());
              EXPECT_FALSE(TC_TRY(svc_->FindNodeByID(c, 999999)).has_value());
              return nullptr;
            })));
}

TEST_F(Nodes, PagesOfLiveNodes) {
  ASSERT_EQ(Report({N("a", "1"), N("b", "2"), N("c", "3")}), "ok");
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              model::Domain d;
              d.ID = 17;
              util::ListPageParamsImpl p;
              p.SetLimit(2);
              p.SetOffset(1);
              auto page = TC_TRY(svc_->ListDomainNodesPaged(c, d, p));
              EXPECT_EQ(page.Page.Total, 3);
              EXPECT_EQ(page.Page.Count, 2);
              EXPECT_EQ(page.Nodes.size(), 2u);
              EXPECT_EQ(TC_TRY(svc_->ListDomainNodes(c, d)).size(), 3u);
              return nullptr;
            })));
}

}  // namespace
}  // namespace local_tarvocloud::service::domain
