#include <gtest/gtest.h>

#include "local-tarvocloud/model/domains.h"
#include "local-tarvocloud/model/domains_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/sync.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "local-tarvocloud/model/testing/columns.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "local-tarvocloud/util/keys.h"
#include "platform/json/json.h"
#include "testing/pg/pg.h"

namespace local_tarvocloud::model {
namespace {

Domain D(int64_t id, std::string name = "") {
  Domain d;
  d.ID = id;
  d.Name = std::move(name);
  return d;
}

DomainWithAdditionalData WithData(int64_t id) {
  DomainWithAdditionalData a;
  a.DomainWithRole.Domain = D(id);
  return a;
}

// A list whose length and ids are given, to see GetIDs asks exactly Len positions.
struct FixedList : IDGettersList {
  std::vector<int64_t> ids;
  int64_t GetID(int i) const override { return ids.at(static_cast<size_t>(i)); }
  int Len() const override { return static_cast<int>(ids.size()); }
};

TEST(DomainIDs, GetIDsKeepsTheListOrder) {
  EXPECT_EQ(GetIDs(DomainList{}), std::vector<int64_t>{});
  EXPECT_EQ(GetIDs(FixedList{}), std::vector<int64_t>{});
  EXPECT_EQ(GetIDs(DomainList{D(7), D(3), D(7)}), (std::vector<int64_t>{7, 3, 7}));

  FixedList f;
  f.ids = {-1, 0, 1LL << 40};
  EXPECT_EQ(GetIDs(f), f.ids);

  // A page is as long as its count.
  DomainPage page;
  page.Page = {2, 10};
  page.Domains = {WithData(4), WithData(9)};
  EXPECT_EQ(GetIDs(page), (std::vector<int64_t>{4, 9}));
  page.Page.Count = 1;
  EXPECT_EQ(GetIDs(page), std::vector<int64_t>{4});
  EXPECT_EQ(GetIDs(DomainPage{}), std::vector<int64_t>{});
}

TEST(DomainIDs, PositionsOutsideTheListAreBrokenInvariants) {
  DomainList l{D(1)};
  EXPECT_THROW(l.GetID(1), core::PanicError);
  EXPECT_THROW(l.GetID(-1), core::PanicError);
  DomainPage page;
  page.Page.Count = 2;
  page.Domains = {WithData(4)};
  EXPECT_THROW(GetIDs(page), core::PanicError);
}

TEST(DomainIDs, DomainsAndTokenDomainsAreIDGetters) {
  const Domain d = D(12);
  const IDGetter& g = d;
  EXPECT_EQ(g.GetID(), 12);
  EXPECT_FALSE(g.IsNil());

  TvrDomainWithToken none;
  EXPECT_TRUE(none.IsNil());
  TvrDomainWithToken some;
  some.Domain = D(5);
  EXPECT_FALSE(some.IsNil());
  EXPECT_EQ(some.GetID(), 5);
}

TEST(DomainIDs, DomainListJSONIsTheArray) {
  DomainList l{D(1, "a"), D(2, "b")};
  l[0].Secret = {9, 9};
  l[0].PrivateKey = "PEM";
  const std::string got = json::Marshal(l);
  EXPECT_EQ(got, json::Marshal(static_cast<const std::vector<Domain>&>(l)));
  EXPECT_EQ(got.find("secret"), std::string::npos);
  EXPECT_EQ(got.find("PEM"), std::string::npos);

  DomainList back;
  ASSERT_FALSE(json::Unmarshal(got, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].Name, "b");
  EXPECT_TRUE(back[0].Secret.empty());
  EXPECT_TRUE(json::Unmarshal(R"({"id":1})", back));
}

class DomainCreateParamsTest : public ::testing::Test {
 protected:
  void TearDown() override { SetDomainDefaults(0, 10000); }
  static DomainCreateParams Valid() {
    DomainCreateParams p;
    p.DomainName = "shop";
    p.DomainType = std::string(kDomainTypeOnSite);
    return p;
  }
};

TEST_F(DomainCreateParamsTest, RefusesNameAndType) {
  struct Case {
    std::string name, type, err;
  } cases[] = {
      {" \t\n ", "vms/on-site", "empty domain name"},
      {"", "device/tunnel", "empty domain name"},
      {"\xC2\xA0\xE3\x80\x80", "vms/managed", "empty domain name"},  // no-break and ideographic spaces
      {" ", "nonsense", "empty domain name"},                        // the name is checked first
      {"shop", "VMS/On-Site", "unknown domain type"},
      {"shop", "", "unknown domain type"},
      {"shop", "vms/on-site ", "unknown domain type"},
  };
  for (const auto& c : cases) {
    DomainCreateParams p = Valid();
    p.DomainName = c.name;
    p.DomainType = c.type;
    core::Error err = p.ValidateAndClean();
    ASSERT_TRUE(err) << c.name << "/" << c.type;
    EXPECT_EQ(err.Message(), c.err) << c.name << "/" << c.type;
    EXPECT_TRUE(p.CreatedAt.IsZero()) << "later steps are not done";
    EXPECT_EQ(p.EmailLimit, 0);
  }
}

TEST_F(DomainCreateParamsTest, CleansNamesTimeAndLimits) {
  for (auto type : {kDomainTypeManaged, kDomainTypeOnSite, kDomainTypeTunnelDevice}) {
    DomainCreateParams p = Valid();
    p.DomainType = std::string(type);
    p.DomainName = "\t my shop \xE2\x80\x83";  // ends with an em space
    p.NodeName = "  node-1\n";
    core::Time before = core::Now();
    ASSERT_FALSE(p.ValidateAndClean()) << type;
    EXPECT_EQ(p.DomainName, "my shop");
    EXPECT_EQ(p.NodeName, "node-1");
    EXPECT_FALSE(p.CreatedAt.Before(before));
    EXPECT_EQ(p.MMSize, 0) << "the configured default, 0 when not set";
    EXPECT_EQ(p.EmailLimit, 10);
    EXPECT_EQ(p.EventLimit, 10000);
  }

  struct Case {
    int64_t mm;
    long long email, event;
    int64_t want_mm;
    long long want_email, want_event;
  } cases[] = {
      {-5, -1, -3, 0, 0, 0},   // negative becomes 0, not the default
      {0, 0, 0, 500, 10, 77},  // 0 becomes the default
      {12, 3, 4, 12, 3, 4},    // positive stays
  };
  SetDomainDefaults(500, 77);
  for (const auto& c : cases) {
    DomainCreateParams p = Valid();
    p.MMSize = c.mm;
    p.EmailLimit = c.email;
    p.EventLimit = c.event;
    ASSERT_FALSE(p.ValidateAndClean());
    EXPECT_EQ(p.MMSize, c.want_mm) << c.mm;
    EXPECT_EQ(p.EmailLimit, c.want_email) << c.email;
    EXPECT_EQ(p.EventLimit, c.want_event) << c.event;
  }

  DomainCreateParams p = Valid();
  p.CreatedAt = core::Time::Date(2020, 5, 6, 7, 8, 9, 0, 0);
  ASSERT_FALSE(p.ValidateAndClean());
  EXPECT_TRUE(p.CreatedAt.Equal(core::Time::Date(2020, 5, 6, 7, 8, 9, 0, 0)));
}

TEST_F(DomainCreateParamsTest, OptionalsAndCopies) {
  DomainCreateParams p = Valid();
  EXPECT_TRUE(p.GetRunProxy());
  p.RunProxy = false;
  EXPECT_FALSE(p.GetRunProxy());
  EXPECT_EQ(p.NullablePrivateKey(), std::nullopt);
  EXPECT_EQ(p.NullablePublicKey(), std::nullopt);
  EXPECT_EQ(p.NullableDescription(), std::nullopt);
  p.Description = "";
  EXPECT_EQ(p.NullableDescription(), std::optional<std::string>(""));

  DomainCreateParams q = p.WithSecret({1, 2}).WithName("other").WithMMSize(9).WithVmsVersion("{}");
  EXPECT_EQ(q.Secret, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(q.DomainName, "other");
  EXPECT_EQ(q.MMSize, 9);
  EXPECT_EQ(q.VMSVersionInfo, std::optional<std::string>("{}"));
  EXPECT_FALSE(q.GetRunProxy());
  EXPECT_TRUE(p.Secret.empty());
  EXPECT_EQ(p.DomainName, "shop");
  EXPECT_EQ(p.MMSize, 0);
  EXPECT_EQ(p.VMSVersionInfo, std::nullopt);

  ASSERT_FALSE(p.WithKeys());
  EXPECT_EQ(p.NullablePrivateKey()->rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(p.NullablePublicKey()->rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
  auto key = util::ParsePrivateKey(p.PrivateKey);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Bits(), 2048);
}

TEST(TunnelRecords, WebClientAndFailoverAddresses) {
  using Prefixes = std::optional<std::vector<std::string>>;
  struct Case {
    Prefixes prefixes;
    std::string web, failover;
  } cases[] = {
      {std::nullopt, "//pub.example/t1/k/", ""},
      {std::vector<std::string>{}, "//pub.example/t1/k/", ""},
      {std::vector<std::string>{"failover"}, "", "//pub.example/t1/k/failover/"},
      {std::vector<std::string>{"api", "webclient", "failover"}, "//pub.example/t1/k/webclient/",
       "//pub.example/t1/k/failover/"},
      {std::vector<std::string>{"WebClient", "failover/"}, "", ""},
  };
  for (const auto& c : cases) {
    ConnectionInfo ci;
    ci.PublicAddr = "pub.example/t1/k";
    ci.PrivateURLPrefixes = c.prefixes;
    EXPECT_EQ(ci.GetWebClientURL(), c.web);
    EXPECT_EQ(ci.GetFailoverURL(), c.failover);
  }
  ConnectionInfo ci;
  ci.SetHTTpErrTime(1700000000123456789);
  EXPECT_NE(json::Marshal(ci).find(R"("httpErrTimestamp":1700000000123456789)"), std::string::npos);
}

TEST(TunnelRecords, TokenAllowedFromVersion4500) {
  auto doc = [](const std::string& v) { return R"({"product_name":"p","version":")" + v + R"("})"; };
  struct Case {
    std::string json;
    bool want;
  } cases[] = {
      {doc("4.5.0.0"), true},
      {doc("4.5.0.1"), true},
      {doc("4.10.0.0"), true},
      {doc("5.0.0.0"), true},
      {doc("+4.5.0.0"), true},
      {doc("4.4.99.99"), false},
      {doc("4.5.0.-1"), false},
      {doc("4.5"), false},
      {doc("4.5.0.0.1"), false},
      {doc("4.5.0.x"), false},
      {doc("4.5..0"), false},
      {doc("4.5.0. 1"), false},
      {doc("9223372036854775808.0.0.0"), false},
      {doc("9223372036854775807.0.0.0"), true},
      {doc(""), false},
      {"", false},
      {"not json", false},
      {"{}", false},
      {R"({"version":5})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTVNTokenAllowed(c.json), c.want) << c.json;
}

TEST(TunnelRecords, AgentTextsAndCapabilities) {
  EXPECT_EQ(VMSVersionInfo{}.ToJSON(), R"({"product_name":"","version":"","revision_number":""})");
  EXPECT_TRUE(IsTVNTokenAllowed(VMSVersionInfo{"p", "4.6.0.0", "r"}.ToJSON()));

  DomainInfoMsg m;
  ASSERT_FALSE(json::Unmarshal(R"({"domain_id":"7","version":"2","auth_token":"a"})", m));
  EXPECT_EQ(m.GetID(), "7");
  EXPECT_EQ(m.GetVersion(), "2");
  EXPECT_EQ(m.GetAuthToken(), "");
  EXPECT_FALSE(m.GetPrivateURLPrefixes().has_value());
  EXPECT_EQ(DomainInfoMsg::AuthTokenOf(std::nullopt), "");
  m.SignToken = "s";
  EXPECT_EQ(DomainInfoMsg::AuthTokenOf(m), "s");

  AgentCapabilities caps;
  EXPECT_FALSE(caps.HasWebConfiguratorCap());
  caps.VMSCapabilities = {"agent.cap.web.configurator ", "agent.cap.nbl.proxy"};
  EXPECT_FALSE(caps.HasWebConfiguratorCap());
  EXPECT_TRUE(caps.HasNblProxyCap());

  NodeAddr n{"n1", "10.0.0.1", "10.0.0.1:20109", "http://x/", "10.0.0.1:80", 20111};
  EXPECT_EQ(n.GetName(), "n1");
  EXPECT_EQ(n.GetBlAddress(), "10.0.0.1:20109");
  EXPECT_EQ(n.GetWebServerAddress(), "10.0.0.1:80");
}

TEST(TunnelRecords, DomainWithTokenJSON) {
  TvrDomainWithToken t;
  t.Token = "tok";
  EXPECT_EQ(json::Marshal(t), R"({"token":"tok"})");

  t.Domain = D(5, "shop");
  t.Domain->Secret = {1};
  t.Domain->PrivateKey = "PEM";
  t.Domain->Created = core::Time::Date(2020, 1, 2, 3, 4, 5, 0, 0);
  const std::string want =
      R"({"id":5,"userId":null,"createTime":"2020-01-02T03:04:05Z","name":"shop","description":null,"mmSize":0,)"
      R"("emailLimit":0,"eventLimit":0,"type":"","vms_version":"","token":"tok"})";
  EXPECT_EQ(json::Marshal(t), want);

  TvrDomainWithToken back;
  ASSERT_FALSE(json::Unmarshal(want, back));
  ASSERT_FALSE(back.IsNil());
  EXPECT_EQ(back.GetID(), 5);
  EXPECT_EQ(back.Domain->Name, "shop");
  EXPECT_EQ(back.Token, "tok");

  struct Case {
    std::string doc;
    bool nil;
    int64_t id;
  } cases[] = {
      {R"({"token":"x"})", true, 0},
      {R"({"token":"x","other":1})", true, 0},
      {R"({"ID":8,"token":"x"})", false, 8},
      {R"({"name":null})", false, 0},
  };
  for (const auto& c : cases) {
    TvrDomainWithToken v;
    ASSERT_FALSE(json::Unmarshal(c.doc, v)) << c.doc;
    EXPECT_EQ(v.IsNil(), c.nil) << c.doc;
    EXPECT_EQ(v.GetID(), c.id) << c.doc;
  }
  TvrDomainWithToken bad;
  EXPECT_TRUE(json::Unmarshal(R"({"id":"x"})", bad));
}

RemoteCamera Camera() {
  RemoteCamera c;
  c.VMSUid = "hosts/N1/DeviceIpint.1";
  c.NodeName = "N1";
  c.DisplayID = "1";
  c.AccessPoint = "hosts/N1/DeviceIpint.1/SourceEndpoint.video:0:0";
  c.DisplayName = "Door";
  c.GroupsIDs = {"g1", "g2"};
  c.GeoLatitude = 55.5;
  c.Model = "M";
  c.Vendor = "V";
  c.ID = "c-1";
  c.DomainID = "7";
  return c;
}

TEST(CameraRecords, GoldenForms) {
  const std::string cam =
      R"({"VMSUid":"hosts/N1/DeviceIpint.1","NodeName":"N1","DisplayID":"1",)"
      R"("AccessPoint":"hosts/N1/DeviceIpint.1/SourceEndpoint.video:0:0","DisplayName":"Door","Comment":"",)"
      R"("GroupsIDs":["g1","g2"],"GeoLatitude":55.5,"GeoLongitude":0,"GeoAzimuth":0,"Model":"M","Vendor":"V",)"
      R"("Version":"","ID":"c-1","DomainID":"7","Created":"","Updated":"","IpAddress":""})";
  EXPECT_EQ(json::Marshal(Camera()), cam);
  RemoteCameras list{{Camera()}};
  EXPECT_EQ(json::Marshal(list), R"({"Cameras":[)" + cam + "]}");

  RemoteCameras back;
  ASSERT_FALSE(json::Unmarshal(json::Marshal(list), back));
  ASSERT_EQ(back.Cameras.size(), 1u);
  EXPECT_EQ(back.Cameras[0].GroupsIDs, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(back.Cameras[0].AccessPoint, Camera().AccessPoint);

  DomainCamera device;
  device.DeviceDomainID = 42;
  DomainCameras cams{{DomainCamera{Camera(), 0}, device}};
  const std::string got = json::Marshal(cams);
  EXPECT_EQ(got.substr(0, 12), R"({"Cameras":[)");
  EXPECT_NE(got.find(cam.substr(0, cam.size() - 1) + R"(,"DeviceDomainID":0})"), std::string::npos);
  EXPECT_NE(got.find(R"("IpAddress":"","DeviceDomainID":42})"), std::string::npos);
}

// The camera list of the mirror reads group_ids as a JSON array; a camera without groups
// has NULL there.
class CameraRecordsPg : public tctest::pg::DatabaseTest {};

TEST_F(CameraRecordsPg, ScansTheMirrorColumns) {
  db::Pool& pool = db_->Pool();
  auto rows = db::Select<RemoteCamera>(
      pool,
      "SELECT id, domain_id, display_id, access_point, display_name, model, vendor, group_ids FROM (VALUES "
      "('c1', 7::bigint, '1', 'a/1', 'Door', 'M', 'V', '[\"g1\",\"g2\"]'::jsonb), "
      "('c2', 7::bigint, '2', 'a/2', 'Hall', 'M', 'V', NULL::jsonb), "
      "('c3', 7::bigint, '3', 'a/3', 'Yard', 'M', 'V', '[]'::jsonb)) "
      "AS t(id, domain_id, display_id, access_point, display_name, model, vendor, group_ids) ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].GroupsIDs, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ((*rows)[0].DomainID, "7");
  EXPECT_EQ((*rows)[0].DisplayName, "Door");
  EXPECT_TRUE((*rows)[1].GroupsIDs.empty());
  EXPECT_TRUE((*rows)[2].GroupsIDs.empty());

  auto bad = db::Select<RemoteCamera>(pool, "SELECT '{g1}'::text AS group_ids");
  EXPECT_FALSE(bad.ok()) << "a PostgreSQL array is not the JSON text the mirror keeps";

  // Written back, the list is JSON text again.
  JSONTextList l{"a", "b\"c"};
  std::string text;
  ASSERT_FALSE(pool.QueryRow("SELECT $1::jsonb::text", l).Scan(text));
  EXPECT_EQ(text, R"(["a", "b\"c"])");
}

class DomainColumnsPg : public tctest::pg::DatabaseTest {};

TEST_F(DomainColumnsPg, FieldColumnsMatchTheSchema) {
  db::Pool& pool = db_->Pool();
  auto check = [&](const char* table, auto rec) { ExpectColumnsHaveFields<decltype(rec)>(pool, table); };
  check("domain_fields", DomainField{});
  check("domain_fields_values", DomainFieldValue{});

  // The seeded fields scan with their allowed values.
  auto fields = db::Select<DomainField>(pool, "SELECT * FROM domain_fields WHERE name = 'storageDepth'");
  ASSERT_TRUE(fields.ok()) << fields.error().Message();
  ASSERT_EQ(fields->size(), 1u);
  EXPECT_EQ((*fields)[0].Type, "integer");
  EXPECT_EQ((*fields)[0].EnumValues, (std::vector<std::string>{"7", "14", "28"}));
  EXPECT_EQ((*fields)[0].Value, std::nullopt);
}

TEST(DomainRecords, AddParamsBindFromTheirFormNames) {
  std::vector<std::string_view> forms;
  dyn::ForEachField<DomainAddParams>([&](const auto& f) { forms.push_back(f.form); });
  EXPECT_EQ(forms, (std::vector<std::string_view>{"domainName", "uuid", "A", ""}));
}

}  // namespace
}  // namespace local_tarvocloud::model
