#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "platform/crypto/hash.h"
#include "platform/crypto/random.h"

namespace local_tarvocloud::service::domain {
namespace {

using testsupport::DomainTest;

std::string URLB64(std::string_view data) {
  std::string s = crypto::Base64Encode(data);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}
std::string UnURLB64(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  return crypto::Base64Decode(s).value_or("<bad>");
}

class Creation : public DomainTest {
 protected:
  core::Result<model::Domain> Create(const std::string& name, int64_t owner, const std::string& type = "vms/on-site") {
    core::Result<model::Domain> out = core::errors::New("not run");
    core::Error err = Tx([&](model::TVCContext& c) -> core::Error {
      model::User u = User(owner);
      model::DomainCreateParams p;
      p.DomainName = name;
      p.DomainType = type;
      p.NodeName = " node-1 ";
      out = svc_->CreateDomain(c, &u, p);
      return out.error();
    });
    if (err) return err;
    return out;
  }
  std::string NameOf(int64_t id) {
    std::string name;
    EXPECT_FALSE(s_.db->QueryRow("SELECT name FROM domain WHERE id = $1", id).Scan(name));
    return name;
  }
};

TEST_F(Creation, NamesTakeTheNextSuffixAmongTheUsersLiveDomains) {
  int64_t other = AddUser("other@example.com");
  InsertDomain(1, "Office", user_);
  InsertDomain(2, "Office_2", user_);
  InsertDomain(3, "Office_7", user_, "vms/on-site", /*deleted=*/true);
  InsertDomain(4, "Office_9", other);
  Grant(4, user_, /*ended=*/true);
  InsertDomain(5, "Office_x", user_);
  InsertDomain(6, "Office%_8", user_);  // not a pattern: "%" is no wildcard
  InsertDomain(7, "Office 2_12", user_);
  InsertDomain(8, "Big_123456789012345678901234567890", user_);
  InsertDomain(9, "Big_999999999999999999999999999999", user_);
  struct Case {
    std::string asked, want;
  } cases[] = {
      {"Office", "Office_3"},      {"  Office  ", "Office_4"},  // trimmed, and the previous one counts now
      {"Office 2", "Office 2_13"}, {"Office_x", "Office_x_1"}, {"Big", "Big_1000000000000000000000000000000"},
      {"Fresh", "Fresh"},
  };
  for (const auto& c : cases) {
    auto d = Create(c.asked, user_);
    ASSERT_TRUE(d.ok()) << c.asked << ": " << d.error().Message();
    EXPECT_EQ(d->Name, c.want) << c.asked;
    EXPECT_EQ(NameOf(d->ID), c.want);
  }
  // The other user's own count starts from the domains they hold.
  EXPECT_EQ(Create("Office", other)->Name, "Office_10");
}

TEST_F(Creation, TheCreatorBecomesAdministratorAndTheMetricMovesAfterCommit) {
  double before = ActiveDomainsGauge();
  auto d = Create("Shop", user_);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(ActiveDomainsGauge(), before + 1);
  ASSERT_EQ(roles_->assigned.size(), 1u);
  EXPECT_EQ(roles_->assigned[0], std::make_pair(d->ID, user_));
  EXPECT_EQ(Count("SELECT count(*) FROM role r JOIN user_role ur ON ur.role_id = r.id WHERE r.name = 'admin' AND "
                  "r.domain_id = " +
                  std::to_string(d->ID)),
            1);
  bool loader = false, proxy = false, visible = false, service = true;
  std::optional<std::string> node, secret_null;
  ASSERT_FALSE(s_.db
                   ->QueryRow("SELECT run_data_loader, run_proxy, is_visible, is_service, node_name FROM domain WHERE "
                              "id = $1",
                              d->ID)
                   .Scan(loader, proxy, visible, service, node));
  EXPECT_TRUE(loader && proxy && visible);
  EXPECT_FALSE(service);
  EXPECT_FALSE(node.has_value());  // only managed domains keep a node name

  auto dev = Create("Cam", user_, "device/tunnel");
  ASSERT_TRUE(dev.ok());
  EXPECT_FALSE(dev->RunDataLoader);
  auto managed = Create("Hosted", user_, "vms/managed");
  ASSERT_TRUE(managed.ok());
  EXPECT_EQ(managed->NodeName.value_or("-"), "node-1");
  EXPECT_EQ(ActiveDomainsGauge(), before + 3);

  // A failed role assignment rolls everything back and the metric stays.
  roles_->fail = core::errors::New("role table broken");
  EXPECT_EQ(Text(Create("Lost", user_).error()), "role table broken");
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE name = 'Lost'"), 0);
  EXPECT_EQ(ActiveDomainsGauge(), before + 3);
}

TEST_F(Creation, RefusedInputWritesNothing) {
  EXPECT_EQ(Text(Tx([&](model::TVCContext& c) {
              model::DomainCreateParams p;
              p.DomainName = "x";
              p.DomainType = "vms/on-site";
              return svc_->CreateDomain(c, nullptr, p).error();
            })),
            "user must be specified");
  EXPECT_EQ(Text(Create("   ", user_).error()), "empty domain name");
  EXPECT_EQ(Text(Create("x", user_, "vms/other").error()), "unknown domain type");
  EXPECT_EQ(Count("SELECT count(*) FROM domain"), 0);
}

class Attaching : public Creation {
 protected:
  struct HMACOutcome {
    core::Error err;
    model::DomainAddInfoHMAC info;
  };
  HMACOutcome AddHMAC(const std::string& code, const std::string& name, const std::string& a) {
    HMACOutcome o;
    o.err = Tx([&](model::TVCContext& c) -> core::Error {
      auto r = svc_->AddDomainWithHMACByUserToken(c, code, name, a);
      if (!r.ok()) return r.error();
      o.info = *r;
      return nullptr;
    });
    return o;
  }
  std::string SecretOf(int64_t id) {
    std::vector<uint8_t> s;
    EXPECT_FALSE(s_.db->QueryRow("SELECT secret FROM domain WHERE id = $1", id).Scan(s));
    return std::string(s.begin(), s.end());
  }
  std::string Python(const std::string& expr) {
    return testsupport::RunTool({testsupport::Tool("python3"), "-c", "print(" + expr + ")"});
  }
  std::string TempFile(const std::string& name, std::string_view data) {
    std::string path = ::testing::TempDir() + "/attach_" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
};

TEST_F(Attaching, TheAgreedSecretIsBToTheServersExponent) {
  TC_REQUIRE(!testsupport::Tool("python3").empty(), "python3 not installed");
  std::string a = crypto::HexEncode(*crypto::RandomBytes(40));
  std::string A =
      Python("pow(5, int('" + a + "', 16), " + std::string(testsupport::kP) + ").to_bytes(64, 'big').hex()");
  std::string code = AddCode(user_, "code-1");
  auto o = AddHMAC(code, " Home ", URLB64(*crypto::HexDecode(A)));
  ASSERT_FALSE(o.err) << Text(o.err);
  EXPECT_TRUE(CodeUsed(code));
  // publicB: padded base64 URL of B without leading zero bytes.
  std::string B = UnURLB64(o.info.PublicB);
  ASSERT_FALSE(B.empty());
  EXPECT_NE(B[0], '\0');
  EXPECT_EQ(o.info.PublicB.size() % 4, 0u);
  EXPECT_EQ(o.info.PublicB.find_first_of("+/"), std::string::npos);
  std::string secret = SecretOf(o.info.ID);
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(crypto::HexEncode(secret), Python("pow(int('" + crypto::HexEncode(B) + "', 16), int('" + a + "', 16), " +
                                              std::string(testsupport::kP) + ").to_bytes(64, 'big').hex()"));
  EXPECT_EQ(NameOf(o.info.ID), "Home");
  EXPECT_EQ(roles_->assigned.back(), std::make_pair(o.info.ID, user_));
}

TEST_F(Attaching, APublicValueThatFixesTheSecretLeavesTheCodeUnused) {
  std::string p = *crypto::HexDecode(testsupport::kPHex);
  std::string p_minus_1 = p;
  p_minus_1.back() = static_cast<char>(p_minus_1.back() - 1);
  struct Case {
    std::string name, a;
  } cases[] = {{"0", std::string(1, '\0')}, {"1", "\x01"}, {"P-1", p_minus_1}, {"P", p}};
  std::string code = AddCode(user_, "code-2");
  for (const auto& c : cases) {
    auto o = AddHMAC(code, "Home", URLB64(c.a));
    EXPECT_EQ(Text(o.err), "DH parameter out of bounds") << c.name;
    EXPECT_FALSE(CodeUsed(code)) << c.name;
  }
  EXPECT_EQ(Count("SELECT count(*) FROM domain"), 0);
  // Not base64 URL text, an unknown and a used code.
  EXPECT_EQ(Text(AddHMAC(code, "Home", "ab+/").err).substr(0, 4), "400 ");
  EXPECT_FALSE(CodeUsed(code));
  auto unknown = AddHMAC("no-such-code", "Home", URLB64("\x02"));
  const auto* e = util::AsAppError(unknown.err);
  ASSERT_NE(e, nullptr) << Text(unknown.err);
  EXPECT_EQ(e->HTTPStatus, 400);
  EXPECT_EQ(e->ErrorStr, "not.found.user.token");
  EXPECT_EQ(e->Description, "user token is not found");
  ASSERT_FALSE(AddHMAC(code, "Home", URLB64("\x02")).err);
  EXPECT_EQ(Text(AddHMAC(code, "Home", URLB64("\x02")).err), "400 token.already.used");
  // A blank name refuses after the code was taken, so the code stays unused.
  std::string fresh = AddCode(user_, "code-3");
  EXPECT_EQ(Text(AddHMAC(fresh, "  ", URLB64("\x02")).err), "400 error.domain.name.cant.be.blank");
  EXPECT_FALSE(CodeUsed(fresh));
}

TEST_F(Attaching, TheTwoStepAddAnswersASignedTextAndCanBeFinishedOnce) {
  std::string openssl = testsupport::Tool("openssl");
  TC_REQUIRE(!openssl.empty(), "openssl not installed");
  ASSERT_FALSE(Tx([&](model::TVCContext& c) {
    model::DomainAddParams p;
    p.DomainName = " Depot ";
    p.UUID = "req-1";
    p.DecodedPubA = {0x02};
    return svc_->CreateAddDomainRequest(c, User(user_), p);
  }));
  std::string answer;
  ASSERT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
    answer = TC_TRY(svc_->FinishAddDomainRequest(c, "req-1"));
    return nullptr;
  }));
  size_t s1 = answer.find(';'), s2 = answer.find(';', s1 + 1);
  ASSERT_NE(s2, std::string::npos) << answer;
  EXPECT_EQ(answer.find(';', s2 + 1), std::string::npos);
  std::string signed_text = answer.substr(0, s2);
  int64_t id = std::stoll(answer.substr(s1 + 1, s2 - s1 - 1));
  EXPECT_EQ(NameOf(id), "Depot");
  // The stored secret moved to the domain; the request keeps none.
  EXPECT_EQ(SecretOf(id).size(), 64u);
  EXPECT_EQ(Count("SELECT count(*) FROM add_domain_request WHERE length(secret) = 0 AND use_time IS NOT NULL"), 1);
  EXPECT_EQ(UnURLB64(answer.substr(0, s1)).size() <= 64, true);

  std::string pub = TempFile("pub.pem", testsupport::kDsaPubPEM);
  std::string data = TempFile("data", signed_text);
  std::string sig = TempFile("sig", UnURLB64(answer.substr(s2 + 1)));
  EXPECT_EQ(testsupport::RunTool({openssl, "dgst", "-sha1", "-verify", pub, "-signature", sig, data}), "Verified OK");
  for (const auto& f : {pub, data, sig}) std::remove(f.c_str());

  core::Error again = Tx([&](model::TVCContext& c) { return svc_->FinishAddDomainRequest(c, "req-1").error(); });
  EXPECT_EQ(Text(again), "400 request not found by uuid, err: sql: no rows in result set");
}

TEST_F(Attaching, OfTwoConcurrentFinishesOneMakesTheDomain) {
  for (int round = 0; round < 3; round++) {
    std::string uuid = "race-" + std::to_string(round);
    ASSERT_FALSE(Tx([&](model::TVCContext& c) {
      model::DomainAddParams p;
      p.DomainName = "Race";
      p.UUID = uuid;
      p.DecodedPubA = {0x03};
      return svc_->CreateAddDomainRequest(c, User(user_), p);
    }));
    std::atomic<int> ok{0}, refused{0};
    auto finish = [&] {
      core::Error err = Tx([&](model::TVCContext& c) { return svc_->FinishAddDomainRequest(c, uuid).error(); });
      if (!err)
        ok++;
      else if (Text(err).rfind("400 request not found by uuid, err: ", 0) == 0)
        refused++;
    };
    std::thread t1(finish), t2(finish);
    t1.join();
    t2.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(refused.load(), 1);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM domain"), 3);
}

TEST_F(Attaching, ByTokenTheDomainGetsKeysAndTheFirstKeyPairStays) {
  std::string code = AddCode(user_, "code-jwt");
  model::DomainAddInfoJWT info;
  ASSERT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
    info = TC_TRY(svc_->AddDomainWithJWTByUserToken(c, "vms/on-site", code, ""));
    return nullptr;
  }));
  EXPECT_EQ(info.UserID, user_);
  EXPECT_EQ(info.AuthToken, "domain:" + std::to_string(info.ID));
  EXPECT_EQ(info.PublicKey.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
  EXPECT_EQ(NameOf(info.ID), "Default");
  EXPECT_TRUE(CodeUsed(code));

  InsertDomain(50, "Keyless", user_);
  std::string first, second, priv;
  ASSERT_EQ("ok", Text(Tx([&](model::TVCContext& c) -> core::Error {
              model::Domain d;
              d.ID = 50;
              first = TC_TRY(svc_->UpdateDomainKeys(c, d));
              second = TC_TRY(svc_->UpdateDomainKeys(c, d));
              priv = TC_TRY(svc_->GetDomainPrivateKey(c, d));
              return nullptr;
            })));
  EXPECT_EQ(first.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(priv.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  core::Error missing = Tx([&](model::TVCContext& c) {
    model::Domain d;
    d.ID = 999;
    return svc_->UpdateDomainKeys(c, d).error();
  });
  EXPECT_EQ(Text(missing), "404 domain.not.found domain with id [999] not found");
}

}  // namespace
}  // namespace local_tarvocloud::service::domain
