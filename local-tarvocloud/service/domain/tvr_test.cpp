/*
 * Runs the tunnel sign-in of the domain service against a test database and checks both the
 * answers and the rows left behind. The fixture makes nonces in committed transactions, signs them
 * as an agent would, and passes the tokens to the two validation methods. The tests then cover
 * single use of nonces, the numbering of node keys, the choice of connect address and the master
 * node token. The order of calls inside a test matters, as nonces get used up and node numbers
 * depend on who came first.
 */
#include <gtest/gtest.h>

#include "local-tarvocloud/service/domain/testing/testsupport.h"
#include "local-tarvocloud/service/helper/sign.h"

namespace local_tarvocloud::service::domain {
namespace {

using testsupport::DomainTest;

class Tunnel : public DomainTest {
 protected:
  // Builds a domain in memory with just the ID and secret. The sign check takes the secret from
  // this object and not from the row written by InsertDomain, so a test chooses here which secret
  // is expected.
  model::Domain Domain(int64_t id, const std::string& secret = "") {
    model::Domain d;
    d.ID = id;
    d.Secret.assign(secret.begin(), secret.end());
    return d;
  }
  // Tx has to finish before a token is checked, because the check looks for the nonce in a new
  // transaction.
  std::string Nonce(const model::Domain& d) {
    std::string nonce;
    EXPECT_FALSE(Tx([&](model::TVCContext& c) -> core::Error {
      nonce = TC_TRY(svc_->CreateTvrNonce(c, d));
      return nullptr;
    }));
    return nonce;
  }
  // A refused token is still an ok result here. Should the call itself fail, the "<error>" values
  // make the comparisons that follow fail too, instead of reading a missing value.
  model::TVRValidationResult HMAC(const model::Domain& d, const std::string& token) {
    auto c = s_.CreateContext();
    auto r = svc_->ValidateConnectTvrDomainHMACTokenNotTx(*c, d, token);
    EXPECT_TRUE(r.ok()) << Text(r.error());
    return r.value_or(model::TVRValidationResult{"<error>", "<error>"});
  }
  core::Result<model::TVRValidationResult> JWT(const model::Domain& d, const std::string& token,
                                               const std::string& node) {
    auto c = s_.CreateContext();
    return svc_->ValidateConnectTvrDomainJWTTokenNotTx(*c, d, token, node);
  }
  // Joins ID and nonce by hand rather than through the service, which pins the signed format: a
  // change there breaks these tests.
  std::string Sign(const model::Domain& d, const std::string& nonce) {
    return helper::CalculateSignV2(std::string(d.Secret.begin(), d.Secret.end()), std::to_string(d.ID) + nonce);
  }
  // Gives 0 or 1, since a new nonce replaces the old row.
  int64_t Nonces(int64_t id) { return Count("SELECT count(*) FROM tvr_nonce WHERE domain_id = " + std::to_string(id)); }
};

TEST_F(Tunnel, ASignTokenOverTheNonceIsAcceptedOnce) {
  // The secret is 64 unprintable bytes, which shows that it is used as raw bytes and not as text.
  InsertDomain(17, "Depot", user_, "vms/on-site", false, std::string(64, '\x07'));
  model::Domain d = Domain(17, std::string(64, '\x07'));
  std::string nonce = Nonce(d);
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  auto ok = HMAC(d, Sign(d, nonce));
  EXPECT_EQ(ok.Key, "17_0");
  EXPECT_EQ(ok.AuthError, "");
  // A successful check uses up the nonce just as a failed one does.
  EXPECT_EQ(Nonces(17), 0);
  // The signature is still correct, but its nonce is gone, so the message is about the nonce and
  // not about the signature.
  auto replay = HMAC(d, Sign(d, nonce));
  EXPECT_EQ(replay.Key, "tpjvNgskr");
  EXPECT_EQ(replay.AuthError, "invalid sign, nonce not found");
  EXPECT_NE(s_.sink->Text().find("Nonce isn't found"), std::string::npos);
  EXPECT_NE(s_.sink->Text().find("\"domainId\":\"17\""), std::string::npos) << s_.sink->Text();
  // A later connection of the same domain gets the same key.
  EXPECT_EQ(HMAC(d, Sign(d, Nonce(d))).Key, "17_0");
  // Two accepted connections, one row: both had an empty node name.
  EXPECT_EQ(Count("SELECT count(*) FROM tvr_domain_nodes WHERE domain_id = 17"), 1);
}

TEST_F(Tunnel, AWrongSignTokenIsRefusedAndUsesUpTheNonce) {
  InsertDomain(18, "Depot", user_, "vms/on-site", false, "secret-18");
  model::Domain d = Domain(18, "secret-18");
  std::string nonce = Nonce(d);
  // A nonce made anew replaces the one before.
  std::string newer = Nonce(d);
  EXPECT_NE(newer, nonce);
  EXPECT_EQ(Nonces(18), 1);
  // The token signs the first nonce while the second one is stored, so the signatures differ. The
  // attempt deletes the second nonce, and the correct token over it two lines further down is
  // refused as well.
  auto stale = HMAC(d, Sign(d, nonce));
  EXPECT_EQ(stale.Key, "tpjvNgskr");
  EXPECT_EQ(stale.AuthError, "invalid sign, signature not match");
  EXPECT_EQ(Nonces(18), 0);
  EXPECT_EQ(HMAC(d, Sign(d, newer)).AuthError, "invalid sign, nonce not found");
  // Another domain's secret over the right nonce does not pass either.
  std::string third = Nonce(d);
  EXPECT_EQ(HMAC(d, Sign(Domain(18, "other"), third)).AuthError, "invalid sign, signature not match");
  // Each attempt in this test was refused before the step that creates a connection key.
  EXPECT_EQ(Count("SELECT count(*) FROM tvr_domain_nodes"), 0);
}

TEST_F(Tunnel, DomainTokensGiveEachNodeItsOwnKey) {
  InsertDomain(5, "Five", user_);
  InsertDomain(6, "Six", user_);
  InsertDomain(42, "Answer", user_);
  // The token parses and names domain 5, but it is offered for domain 6. That must give 403 with
  // the requested ID in the text, not the 400 of an unreadable token.
  auto foreign = JWT(Domain(6), "domain:5", "node-a");
  ASSERT_FALSE(foreign.ok());
  const auto* h = core::errors::As<util::HTTPError>(foreign.error());
  ASSERT_NE(h, nullptr) << Text(foreign.error());
  EXPECT_EQ(h->Code, 403);
  EXPECT_NE(h->Description.find("6"), std::string::npos);
  EXPECT_EQ(h->Description.find("domain:5"), std::string::npos);  // the token is not repeated
  EXPECT_EQ(Text(JWT(Domain(6), "garbage", "node-a").error()), "400 token is invalid");
  // Both refusals came before the node key was created.
  EXPECT_EQ(Count("SELECT count(*) FROM tvr_domain_nodes"), 0);

  // The order of the rows matters, as numbers are given by first appearance: node-a takes 0 and
  // node-b takes 1, node-a then finds its 0 again, and Node-A counts as a new name and takes 2.
  // Five calls thus leave three rows.
  struct Case {
    std::string node, key;
  } cases[] = {{"node-a", "42_0"}, {"node-b", "42_1"}, {"node-a", "42_0"}, {"Node-A", "42_2"}, {"node-b", "42_1"}};
  for (const auto& c : cases) {
    auto r = JWT(Domain(42), "domain:42", c.node);
    ASSERT_TRUE(r.ok()) << Text(r.error());
    EXPECT_EQ(r->Key, c.key) << c.node;
    EXPECT_EQ(r->AuthError, "");
  }
  EXPECT_EQ(Count("SELECT count(*) FROM tvr_domain_nodes WHERE domain_id = 42"), 3);
}

TEST_F(Tunnel, TheConnectAddressFollowsTheAreaAndRefusesDeletedDomains) {
  InsertDomain(30, "Live", user_);
  InsertDomain(31, "Gone", user_, "vms/on-site", /*deleted=*/true);
  // The two flags get opposite values, so an answer that swapped them would be noticed.
  ASSERT_FALSE(s_.db->Exec("UPDATE domain SET run_proxy = false, run_data_loader = true WHERE id = 30").error());
  // A reference into the running configuration. The service reads it on each call, which is why
  // the loop can change the internal host between requests.
  auto& app = s_.Config().App();
  app.TvrConnectionInternalSecured = false;
  app.TvrAgentGetAllUnitsInterval = "90s";
  auto ask = [&](const std::string& header, const std::string& area) {
    auto c = s_.CreateContext();
    return svc_->TvrConnectAddr(*c, header, area);
  };
  // The first three rows have no internal host: an empty or unknown area falls back to the public
  // address, while "internal" insists and gets an empty one. With a host set, just "external"
  // still leads to the public address.
  struct Case {
    std::string internal_host, area, addr;
    bool secured;
  } cases[] = {
      {"", "", "cloud.example:443", true},
      {"", "internal", "", false},
      {"", "other", "cloud.example:443", true},
      {"10.0.0.5:8443", "", "10.0.0.5:8443", false},
      {"10.0.0.5:8443", "lan", "10.0.0.5:8443", false},
      {"10.0.0.5:8443", "external", "cloud.example:443", true},
      {"10.0.0.5:8443", "internal", "10.0.0.5:8443", false},
  };
  for (const auto& c : cases) {
    app.TvrConnectionInternalHost = c.internal_host;
    auto r = ask("Bearer domain:30", c.area);
    ASSERT_TRUE(r.ok()) << Text(r.error());
    EXPECT_EQ(r->TvrConnectAddr, c.addr) << c.internal_host << " " << c.area;
    EXPECT_EQ(r->TvrConnectSecured, c.secured) << c.internal_host << " " << c.area;
    EXPECT_EQ(r->Reason, "");
    EXPECT_TRUE(r->RunConfigSync);
    EXPECT_TRUE(r->RunDataLoader);
    EXPECT_FALSE(r->RunProxy);
    EXPECT_EQ(r->GetAllUnitsInterval, "90s");
  }
  // Domain 31 exists but is deleted, and 777 was never inserted; an agent must not be able to tell
  // them apart.
  for (const std::string header : {"Bearer domain:31", "Bearer domain:777"}) {
    auto gone = ask(header, "external");
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone->Reason, "domain.deleted.in.cloud");
    EXPECT_EQ(gone->TvrConnectAddr, "");
    EXPECT_FALSE(gone->TvrConnectSecured);
    // Set to true for live domains, but the answer for a missing one returns before that point.
    EXPECT_FALSE(gone->RunConfigSync);
  }
  // There is no "400 " in front as in the node token test, because this method passes the parse
  // error on as it is.
  EXPECT_EQ(Text(ask("Bearer nonsense", "").error()), "token is invalid");
}

// Domain 1 is never inserted, which works because the method reads no stored data.
TEST_F(Tunnel, AMasterNodeTokenIsTheOfferedOneOrANewOne) {
  auto c = s_.CreateContext();
  EXPECT_EQ(*svc_->AcquireMasterNodeToken(*c, Domain(1), "mine"), "mine");
  std::string a = *svc_->AcquireMasterNodeToken(*c, Domain(1), "");
  EXPECT_EQ(a.size(), 32u);
  // Two calls without an offered token must not give the same one.
  EXPECT_NE(a, *svc_->AcquireMasterNodeToken(*c, Domain(1), ""));
}

}  // namespace
}  // namespace local_tarvocloud::service::domain
