// How an on-site server proves its domain: request signatures, domain tokens, the older
// form and content signatures; the body caps, the limits and the "/domain/" dispatcher.
#include <gtest/gtest.h>

#include <random>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/tvn/internal.h"
#include "local-tarvocloud/handler/tvn/testing/onsite.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files_fields.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "local-tarvocloud/service/helper/context.h"

namespace local_tarvocloud::handler::tvn {
namespace {

using cloud::testing::Headers;
using cloud::testing::MessageKey;
using cloud::testing::Reply;
namespace onsite = testing;

Headers With(Headers a, const Headers& b) {
  // On a shared name the value of b wins. The first map is a copy, so the caller's headers stay as
  // they were.
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

// A domain of its own with a secret; ids far apart so the shared Redis windows of
// other runs never meet these.
class OnSite : public cloud::testing::WebTest {
 protected:
  // The high rate and burst keep the limiter out of tests that are about something else. The
  // upload cap of 1048576 bytes is the edge that the raw body test steps over by one byte.
  virtual std::map<std::string, std::string> Env() {
    return {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "10000"},
            {"TARVOCLOUD_RATE_LIMIT_BURST", "100000"},
            {"TARVOCLOUD_MAX_UPLOAD_BODY_SIZE", "1048576"}};
  }
  virtual bool Vsaas() { return false; }
  // Subclasses change Env and Vsaas and leave this alone; VSaaS mode needs both the option and the
  // environment variable, which are set together here.
  cloud::testing::EngineOptions WebOptions() override {
    cloud::testing::EngineOptions o;
    o.env = Env();
    o.vsaas = Vsaas();
    if (o.vsaas) o.env["VSAAS_MODE"] = "true";
    return o;
  }
  void SetUpDatabase() override {
    WebTest::SetUpDatabase();
    // A failed ASSERT inside the base method returns from that method only, so its failure has to
    // be looked for before going on.
    if (HasFatalFailure()) return;
    std::random_device rd;
    // Starts lie 1000 apart: a draw of 7 gives 1007000, a draw of 8 gives 1008000. Runs with
    // different draws stay apart as long as each makes fewer than 1000 domains. The cast comes
    // before the multiplication, which could overflow 32 bits.
    int64_t start = 1'000'000 + static_cast<int64_t>(rd() % 1'000'000'000u) * 1000;
    ASSERT_FALSE(E().DB().Exec("SELECT setval('domain_id_seq', $1)", start).error());
    // Domains are created only after the sequence was moved, so that their ids come from this
    // run's own range.
    owner_ = E().CreateUser();
    domain_ = E().CreateDomain(owner_);
    secret_ = SetDomainSecret(domain_);
  }
  Reply SignedDo(const std::string& method, const std::string& target, const std::string& body = "",
                 const Headers& extra = {}) {
    // Signs exactly the body and target that are sent. The extra headers are laid on top
    // afterwards, so they are not signed and could replace a signature header.
    return Raw(method, target, body, With(onsite::Signed(domain_.ID, secret_, body, target), extra));
  }

  model::User owner_;
  model::Domain domain_;
  // The secret stored for domain_; a test that signs with it counts as the domain's own server.
  std::string secret_;
};

// ---- request signature ----

TEST_F(OnSite, SignatureCoversBodyAndExactTarget) {
  const std::string path = "/tvn/api/v2/authToken";
  std::string good = onsite::SignV2(secret_, "", path);
  std::string flipped = good;
  // Changes the case of the first letter only. The result differs from the good signature in
  // nothing but case, so a comparison that ignored case would accept it.
  for (char& ch : flipped) {
    if (std::isalpha(static_cast<unsigned char>(ch))) {
      ch = std::islower(static_cast<unsigned char>(ch)) ? std::toupper(ch) : std::tolower(ch);
      break;
    }
  }
  struct Case {
    std::string name, target;
    Headers headers;
    int status;
    std::string key;
  };
  std::string id = std::to_string(domain_.ID);
  // Each signature is made for one literal target. The same two query parameters in another order
  // make another target, so a=1&b=2 signed and b=2&a=1 sent is refused, although both mean the
  // same to a form parser.
  const Case cases[] = {
      {"exact", path, {{"X-TarvoCloud-DomainId", id}, {"X-TarvoCloud-Sign", good}}, 200, ""},
      {"query added after signing",
       path + "?since=1",
       {{"X-TarvoCloud-DomainId", id}, {"X-TarvoCloud-Sign", good}},
       403,
       "not.authenticated"},
      {"signed with its query",
       path + "?a=1&b=2",
       {{"X-TarvoCloud-DomainId", id}, {"X-TarvoCloud-Sign", onsite::SignV2(secret_, "", path + "?a=1&b=2")}},
       200,
       ""},
      {"query reordered after signing",
       path + "?b=2&a=1",
       {{"X-TarvoCloud-DomainId", id}, {"X-TarvoCloud-Sign", onsite::SignV2(secret_, "", path + "?a=1&b=2")}},
       403,
       "not.authenticated"},
      {"one letter's case changed",
       path,
       {{"X-TarvoCloud-DomainId", id}, {"X-TarvoCloud-Sign", flipped}},
       403,
       "not.authenticated"},
      {"another secret",
       path,
       {{"X-TarvoCloud-DomainId", id}, {"X-TarvoCloud-Sign", onsite::SignV2("other", "", path)}},
       403,
       "not.authenticated"},
      {"no domain id", path, {{"X-TarvoCloud-Sign", good}}, 400, "X-TarvoCloud-DomainId.Header not found"},
      {"no signature", path, {{"X-TarvoCloud-DomainId", id}}, 400, "X-TarvoCloud-Sign.Header not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Raw("GET", c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    // An empty key marks the rows that succeed and have no message key to compare.
    if (!c.key.empty()) {
      EXPECT_EQ(MessageKey(r), c.key) << r.body;
    }
    // A status alone would not show whose token was issued, so the token is parsed by the service
    // again and must name the signing domain.
    if (c.status == 200) {
      json::Value v = r.JSON();
      auto claims = E().Services().AuthService()->ParseDomainToken(v["resultObject"]["authToken"].AsString());
      ASSERT_TRUE(claims.ok()) << r.body;
      EXPECT_EQ(claims->DomainID, domain_.ID);
    }
  }
  // Here the header is present but no number. Only the start of the key is fixed, as the rest
  // depends on the parser's message.
  Reply bad_id = Raw("GET", path, "", {{"X-TarvoCloud-DomainId", "12x"}, {"X-TarvoCloud-Sign", good}});
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(MessageKey(bad_id).rfind("X-TarvoCloud-DomainId.", 0), 0u) << bad_id.body;
}

TEST_F(OnSite, SignatureCoversTheBodyBytes) {
  const std::string path = "/tvn/api/v2/masterNode";
  const std::string body = R"({"masterToken":"held-token"})";
  Reply ok = SignedDo("POST", path, body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.JSON()["resultObject"]["masterToken"].AsString(), "held-token");

  // This signature is valid for another body of the same target, so the refusal can only come from
  // the body bytes.
  Headers signed_other = onsite::Signed(domain_.ID, secret_, R"({"masterToken":"other"})", path);
  EXPECT_EQ(Raw("POST", path, body, signed_other).status, 403);
  // Signed as if there were no body: adding one to a request signed without it must fail too.
  Headers target_only = onsite::Signed(domain_.ID, secret_, "", path);
  EXPECT_EQ(Raw("POST", path, body, target_only).status, 403);

  // Without a body a fresh 32-character token of letters and digits.
  Reply fresh = SignedDo("POST", path);
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  std::string token = fresh.JSON()["resultObject"]["masterToken"].AsString();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char ch) { return std::isalnum(ch); })) << token;
}

TEST_F(OnSite, TokenOrSignature) {
  const std::string path = "/tvn/api/v2/masterNode";
  std::string token = E().DomainToken(domain_, false);
  std::string off = token;
  // The middle character becomes A, or B where it is A already, so off differs from the token in
  // each run.
  off[off.size() / 2] = off[off.size() / 2] == 'A' ? 'B' : 'A';
  // Made while the domain is live and used again after its deletion below, where the signature
  // itself is still correct.
  Headers signature = onsite::Signed(domain_.ID, secret_, "", path);
  struct Case {
    std::string name, target;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"signature", path, signature, 200},
      {"bearer token", path, {{"Authorization", "Bearer " + token}}, 200},
      {"token in the query", path + "?authToken=" + token, {}, 200},
      {"a character off", path, {{"Authorization", "Bearer " + off}}, 403},
      // A token wins over signature headers, even wrong ones.
      {"token with a bad signature",
       path,
       {{"Authorization", "Bearer " + token}, {"X-TarvoCloud-DomainId", "1"}, {"X-TarvoCloud-Sign", "x"}},
       200},
      {"neither", path, {}, 400},
  };
  // With no proof at all the request is incomplete and gets 400; a proof that is present but wrong
  // gets 403.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Raw("POST", c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(MessageKey(r), "not.authenticated");
    }
  }

  // A deleted domain's token names no active domain.
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET history_time = now() WHERE id = $1", domain_.ID).error());
  // The token still verifies, so its holder is told that the domain it names is gone. Deletion
  // sets history_time and leaves the row, so the same id can still be looked up.
  Reply gone = Raw("POST", path, "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(gone.status, 403);
  EXPECT_EQ(MessageKey(gone), "active domain " + std::to_string(domain_.ID) + " not found by id from claims");
  // Signed, the deleted domain and a domain that never was answer as a wrong signature does:
  // nothing tells which ids exist.
  model::Domain live = E().CreateDomain(owner_);
  // The wrong signature is tried against a fresh domain, because domain_ itself is deleted by now.
  // The unknown id lies 100000 above it, far beyond what this test creates.
  for (const auto& [name, headers] : std::vector<std::pair<std::string, Headers>>{
           {"deleted", signature},
           {"unknown", onsite::Signed(domain_.ID + 100000, secret_, "", path)},
           {"wrong signature", {{"X-TarvoCloud-DomainId", std::to_string(live.ID)}, {"X-TarvoCloud-Sign", "x"}}},
       }) {
    SCOPED_TRACE(name);
    Reply r = Raw("POST", path, "", headers);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(MessageKey(r), "not.authenticated") << r.body;
  }
}

// ---- body caps ----

TEST_F(OnSite, RawBodiesOverTheCapAre413) {
  // One byte over the cap set in Env: 1048577 against 1048576.
  std::string big((1 << 20) + 1, 'x');
  std::string token = E().DomainToken(domain_);
  struct Case {
    std::string method, target;
  };
  const Case cases[] = {
      {"POST", "/tvn/api/v2/backup?name=b.tar&local=1&shared=1&tickets=1"},
      {"POST", "/tvn/api/v2/mmexport?name=a.mp4&reason=r"},
      {"PUT", "/tvn/api/v2/mmexport/partial_upload?partIndex=1&size=9&name=a.pdf&reason=r"},
  };
  // The three targets are raw uploads, each tried with a token and then with a signature. Both
  // signatures and tokens are good, so size is the only ground for refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Asking first lets the refusal come before the body is sent.
    Reply r = Raw(c.method, c.target, big,
                  {{"Authorization", token}, {"Content-Type", "application/tar"}, {"Expect", "100-continue"}});
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_EQ(MessageKey(r), "request.body.too.large");
    // The signed variant is refused the same way.
    Reply s = SignedDo(c.method, c.target, big, {{"Content-Type", "application/tar"}, {"Expect", "100-continue"}});
    EXPECT_EQ(s.status, 413) << s.body;
  }
  // The cap itself passes the length check (and then fails on its own content).
  std::string at_cap(1 << 20, 'x');
  // These 1048576 bytes are allowed by the cap, and the later check of the content type answers
  // instead.
  Reply r = Raw("POST", "/tvn/api/v2/mmexport?name=a.txt&reason=r", at_cap, {{"Authorization", token}});
  EXPECT_EQ(r.status, 415) << r.body;
  EXPECT_EQ(MessageKey(r), "unsupported mime-type");
}

TEST_F(OnSite, DecodedBodiesOver16MiBAre413) {
  // The version value alone takes 16777216 bytes, so the JSON around it pushes the body just past
  // 16 MiB.
  std::string big = R"({"security":{"version":")" + std::string(16 << 20, 'v') + R"("}})";
  Reply r = Raw("POST", "/tvn/api/v2/syncDomainStatus", big, {{"Authorization", E().DomainToken(domain_)}});
  // The message is cut to 200 characters so that a failure does not print a huge reply.
  EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
  EXPECT_EQ(MessageKey(r), "request.body.too.large");
}

// ---- the older form and content signatures ----

class OnSiteLegacy : public OnSite {
 protected:
  // Records what the upload would store instead of storing it.
  class Files : public model::testsupport::FileServiceStub {
   public:
    core::Result<model::MmExportFile> UploadMMExportFile(model::TVCContext&, int64_t domain_id,
                                                         const model::MmExportFile& f, io::Reader& content) override {
      // Reads the stream to its end, so the recorded size is what really arrived after the
      // signature check had put the body back.
      auto bytes = io::ReadAll(content);
      if (!bytes.ok()) return bytes.error();
      model::MmExportFile out = f;
      // A fixed id that the tests look for in the reply, to tell that the record came from this
      // double.
      out.ID = 77;
      out.File.FileInfo.DomainID = domain_id;
      sizes.push_back(static_cast<int64_t>(bytes->size()));
      return out;
    }
    std::vector<int64_t> sizes;
  };
  std::map<std::string, std::string> Env() override {
    auto e = OnSite::Env();
    // The cap is raised to 8 MiB, above the 5 MiB of the content signature. With the base's 1 MiB
    // the cap would refuse first and the content limit would never be met.
    e["TARVOCLOUD_MAX_UPLOAD_BODY_SIZE"] = std::to_string(8 << 20);
    return e;
  }
  void SetUpDatabase() override {
    OnSite::SetUpDatabase();
    if (HasFatalFailure()) return;
    // Replaced only after the base has set up the engine. The returned function puts the former
    // service back and is kept for TearDown.
    undo_ = E().Replace(&model::ServiceSlots::FileService, std::shared_ptr<model::FileService>(files_));
  }
  void TearDown() override {
    // Empty when the setup stopped early, and calling an empty std::function throws. The slot is
    // restored while the engine is still there, before the base tears down.
    if (undo_) undo_();
    OnSite::TearDown();
  }
  std::string Upload(const std::string& query) {
    // The id in the path selects the domain whose secret the form sign is checked against; the
    // query must already be signed.
    return "/domain/" + std::to_string(domain_.ID) + "/mmexport?" + query;
  }
  // Held here as well as in the slot, so a test can read the recorded sizes after the requests.
  std::shared_ptr<Files> files_ = std::make_shared<Files>();
  std::function<void()> undo_;
};

TEST_F(OnSiteLegacy, ContentSignatureSizeEdge) {
  // One query serves both sizes, because the form sign covers the parameters and not the body.
  std::string query = onsite::FormSignedQuery(secret_, {{"name", "clip.pdf"}, {"reason", "incident"}});
  struct Case {
    size_t size;
    int status;
  };
  // 5 MiB is 5 * 1048576 = 5242880, which passes; one byte more is refused although its signature
  // is correct.
  const Case cases[] = {{5'242'880, 200}, {5'242'881, 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string body(c.size, 'b');
    Reply r = Raw("POST", Upload(query), body,
                  {{"ContentSign", onsite::SignV1(secret_, body)}, {"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.status == 200) {
      // The bare record, without the envelope.
      json::Value v = r.JSON();
      EXPECT_EQ(v["id"].AsInt(), 77) << r.body;
      // The request says application/octet-stream, so this type follows from the name clip.pdf.
      EXPECT_EQ(v["mime-type"].AsString(), "application/pdf");
      EXPECT_EQ(v["size"].AsInt(), static_cast<int64_t>(c.size));
      EXPECT_EQ(v["domainID"].AsInt(), domain_.ID);
      EXPECT_EQ(r.header.Get("X-Request-Id"), "");
    } else {
      EXPECT_EQ(r.body, "");
    }
  }
  // A single entry shows that the larger body never reached the service.
  EXPECT_EQ(files_->sizes, std::vector<int64_t>{5'242'880});
}

TEST_F(OnSiteLegacy, FormAndContentSignatureRefusals) {
  std::string body = "file bytes";
  std::string content_sign = onsite::SignV1(secret_, body);
  std::string good = onsite::FormSignedQuery(secret_, {{"name", "clip.pdf"}, {"reason", "incident"}});
  // A repeated name is signed over its first value only.
  std::string repeated =
      onsite::FormSignedQuery(secret_, {{"name", "clip.pdf"}, {"reason", "incident"}, {"reason", "second"}});
  struct Case {
    std::string name, target;
    Headers headers;
    int status;
    // The exact body of a refusal; successful rows leave it empty and it is not compared for them.
    std::string body;
  };
  // An appended second name still passes, as the sign covers the first value, while writing clop
  // over clip changes that first value and fails. The replacement covers 13 characters, the length
  // of name=clip.pdf, and relies on that parameter standing first in the query. An unknown domain
  // gets the same empty 400 as a wrong sign; an id that is no number is refused earlier, with a
  // text.
  const Case cases[] = {
      {"good", Upload(good), {{"ContentSign", content_sign}}, 200, ""},
      {"repeated parameter", Upload(repeated), {{"ContentSign", content_sign}}, 200, ""},
      {"no sign", Upload("name=clip.pdf&reason=incident"), {{"ContentSign", content_sign}}, 400, ""},
      {"parameter changed after signing", Upload(good + "&name=x"), {{"ContentSign", content_sign}}, 200, ""},
      {"value changed after signing",
       Upload(onsite::FormSignedQuery(secret_, {{"name", "clip.pdf"}, {"reason", "incident"}})
                  .replace(0, 13, "name=clop.pdf")),
       {{"ContentSign", content_sign}},
       400,
       ""},
      {"no content sign", Upload(good), {}, 400, ""},
      {"content sign of other bytes", Upload(good), {{"ContentSign", onsite::SignV1(secret_, "other")}}, 400, ""},
      {"domain id no number",
       "/domain/x1/mmexport?" + good,
       {{"ContentSign", content_sign}},
       400,
       "can't parse domain id + x1"},
      {"unknown domain",
       "/domain/999999999999/mmexport?" + good,
       {{"ContentSign", content_sign}},
       400,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Raw("POST", c.target, body, With(c.headers, {{"Content-Type", "application/octet-stream"}}));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// ---- the dispatcher of "/domain/" ----

TEST(DomainPaths, Dispatch) {
  struct Case {
    std::string path;
    DomainQuery want;
  };
  // A bare /add has to be the whole path, while /add/ counts wherever it stands and even with
  // nothing after it. A drop needs a segment of digits with a slash before it: /17/drop fits, but
  // 17/drop and /x17/drop do not.
  const Case cases[] = {
      {"/add", DomainQuery::kAdd},
      {"/add/", DomainQuery::kAddSecondStep},
      {"/add/req-1", DomainQuery::kAddSecondStep},
      {"/x/add/req-1", DomainQuery::kAddSecondStep},
      {"/17/drop", DomainQuery::kDrop},
      {"/a/17/drop/b", DomainQuery::kDrop},
      {"/drop", DomainQuery::kUnknown},
      {"17/drop", DomainQuery::kUnknown},
      {"/x17/drop", DomainQuery::kUnknown},
      {"/addx", DomainQuery::kUnknown},
      {"/other", DomainQuery::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyDomainPath(c.path), c.want) << c.path;
}

TEST_F(OnSite, DomainDispatcherOverHTTP) {
  struct Case {
    std::string target;
    Headers headers;
    int status;
    std::string body_prefix;
  };
  // Without a token both steps redirect to a web page. An unreadable token is refused with 401
  // when adding, yet when dropping it is treated like no token and redirects.
  const Case cases[] = {
      {"/domain/add", {}, 302, ""},     {"/domain/add", {{"Authorization", "Bearer nonsense"}}, 401, "Token invalidz"},
      {"/domain/17/drop", {}, 302, ""}, {"/domain/17/drop", {{"Authorization", "Bearer nonsense"}}, 302, ""},
      {"/domain/add/", {}, 400, ""},    {"/domain/other", {}, 404, R"("Path not recognized: /other")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Raw("GET", c.target, "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body_prefix.empty()) {
      EXPECT_EQ(r.body.rfind(c.body_prefix, 0), 0u) << r.body;
    }
    if (c.status == 302) {
      // The redirecting rows are one target for adding and one for dropping, so whatever is not
      // the add target expects the drop page.
      std::string page = c.target == "/domain/add" ? "/addDomainOld?redirectUrl=" : "/dropDomainOld?redirectUrl=";
      // Only the beginning is compared, because the value of redirectUrl follows it.
      EXPECT_EQ(r.header.Get("Location").rfind("https://web.example" + page, 0), 0u) << r.header.Get("Location");
    }
    if (c.status == 302 || c.status == 401) {
      // The answer depends on who is asking, so neither a redirect nor a 401 may be kept by a
      // cache.
      EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache, no-store, must-revalidate");
    }
  }
  // Nothing follows the slash, so the second step runs with an empty request id. The key ends in
  // the look-up's own error text, hence the comparison of its start alone.
  Reply second = Raw("GET", "/domain/add/", "");
  EXPECT_EQ(MessageKey(second).rfind("request not found by uuid, err: ", 0), 0u) << second.body;

  // A blocked account's valid token opens neither step, in the header or in the query.
  model::User blocked = E().CreateBlockedUser();
  std::string token = E().AccessToken(blocked, "", false);
  // The blocked user owns this domain, so the refused drop cannot be put down to missing
  // ownership.
  model::Domain owned = E().CreateDomain(blocked);
  const std::string add = "/domain/add?domainName=x&uuid=u1&A=AAAA&B=AAAA";
  const std::string drop = "/domain/" + std::to_string(owned.ID) + "/drop";
  for (const auto& [target, headers] : std::vector<std::pair<std::string, Headers>>{
           {add, {{"Authorization", token}}},
           {add + "&authToken=" + token, {}},
           {drop, {{"Authorization", token}}},
       }) {
    SCOPED_TRACE(target);
    Reply r = Raw("GET", target, "", headers);
    // A redirect here would mean that the token was taken for a missing or unreadable one.
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(MessageKey(r), "error.user.blocked") << r.body;
  }
  // A drop sets history_time, so counting the row with a null there shows whether the domain is
  // still live.
  int64_t live = 0;
  ASSERT_FALSE(
      E().DB().QueryRow("SELECT count(*) FROM domain WHERE history_time IS NULL AND id = $1", owned.ID).Scan(live));
  EXPECT_EQ(live, 1) << "the blocked owner's domain stays";
}

// ---- limits ----

class OnSiteLimits : public OnSite {
 protected:
  // The settings' defaults: 1 a second, bursts of 5.
  std::map<std::string, std::string> Env() override {
    // Replaces the base's map instead of adding to it, so the high limits are gone and the upload
    // cap falls back to its default.
    return {{"TARVOCLOUD_RATE_LIMIT_LIMIT", "1"}, {"TARVOCLOUD_RATE_LIMIT_BURST", "5"}};
  }
};

TEST_F(OnSiteLimits, OneKeyPerRouteTemplateAndDomain) {
  std::string token = E().DomainToken(domain_);
  model::Domain other = E().CreateDomain(owner_);
  std::string other_token = E().DomainToken(other);
  int refused = 0;
  // A burst of 5 lets about five quick requests through. The 12 tries leave room for the tokens
  // that a slow run earns back at 1 a second, and the loop ends at the first refusal.
  for (int i = 0; i < 12 && refused == 0; ++i) {
    Reply r = Raw("GET", "/tvn/api/v2/roles", "", {{"Authorization", token}});
    if (r.status == 429) {
      ++refused;
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  ASSERT_EQ(refused, 1) << "the sync key never refused";
  // Same key, sibling route: refused as well.
  EXPECT_EQ(Raw("GET", "/tvn/api/v2/userRoles", "", {{"Authorization", token}}).status, 429);
  // Another key of the domain, the same key of another domain: both pass.
  EXPECT_EQ(Raw("POST", "/tvn/api/v2/masterNode", "", {{"Authorization", token}}).status, 200);
  // Runs while the first domain's key is used up, which shows that the count is kept for each
  // domain.
  EXPECT_EQ(Raw("GET", "/tvn/api/v2/roles", "", {{"Authorization", other_token}}).status, 200);
}

// A raw upload meets its domain's limit before its body is read, so the limit holds even
// for uploads whose signature turns out wrong.
TEST_F(OnSiteLimits, RawUploadsMeetTheLimitBeforeTheirBodyIsRead) {
  const std::string target = "/tvn/api/v2/backup?name=b.tar&local=1&shared=1&tickets=1";
  const std::string body = "tar bytes";
  // The second counter holds the requests that got as far as the signature check and failed there.
  int refused = 0, unsigned_ = 0;
  for (int i = 0; i < 12 && refused == 0; ++i) {
    Reply r =
        Raw("POST", target, body,
            With(onsite::Signed(domain_.ID, "not the secret", body, target), {{"Content-Type", "application/tar"}}));
    if (r.status == 429)
      ++refused;
    else if (r.status == 403)
      ++unsigned_;
    else
      ADD_FAILURE() << r.status << " " << r.body;
  }
  EXPECT_EQ(refused, 1) << "the limit never refused";
  // At least one 403 must come first; otherwise a limiter that refused from the very first request
  // would pass this test.
  EXPECT_GT(unsigned_, 0);
  // A good signature is then refused by the limit as well.
  Reply ok = SignedDo("POST", target, body, {{"Content-Type", "application/tar"}});
  EXPECT_EQ(ok.status, 429) << ok.body;
}

// Whatever id a request names, a caller that cannot sign for it meets exactly what a wrong
// signature of a live domain meets: the same status and key, the same body-read limit and
// the same limiter. The deleted row signs with the secret its domain had, the secretless row
// with an empty key: neither may prove anything.
TEST_F(OnSiteLimits, UnprovableIdsAnswerAsAWrongSignature) {
  model::Domain deleted = E().CreateDomain(owner_);
  std::string deleted_secret = SetDomainSecret(deleted);
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET history_time = now() WHERE id = $1", deleted.ID).error());
  model::Domain secretless = E().CreateDomain(owner_);
  ASSERT_FALSE(E().DB().Exec("UPDATE domain SET secret = NULL WHERE id = $1", secretless.ID).error());
  struct Row {
    std::string name;
    int64_t id;
    std::string key;  // what the caller signs with
  };
  // The live domain has to stay the last row: its results are the measure for the others, and the
  // comparison loop leaves out the last entry.
  const Row rows[] = {
      {"unknown id", domain_.ID + 500'000, "not the secret"},
      {"deleted id", deleted.ID, deleted_secret},
      {"secretless id", secretless.ID, ""},
      {"live id, wrong signature", domain_.ID, "not the secret"},
  };
  // What one row met, gathered first and compared at the end, so that all rows are measured
  // against the same live result.
  struct Seen {
    int big_status = 0;
    std::string big_key;
    int small_status = 0;
    std::string small_key;
    std::vector<int> raw;  // statuses of repeated raw uploads, up to the first 429
    std::string raw_429_body;
    std::vector<int> form;  // statuses of repeated form-signed requests
    std::vector<std::string> form_bodies;
    int upload_status = 0;
    std::string upload_body;
  };
  const std::string sig_path = "/tvn/api/v2/masterNode";
  // The token is 16 MiB and one byte long, so the body is over the cap for decoded bodies even
  // without the JSON around it.
  const std::string big = R"({"masterToken":")" + std::string((16 << 20) + 1, 't') + R"("})";
  const std::string raw_target = "/tvn/api/v2/backup?name=b.tar&local=1&shared=1&tickets=1";
  const std::string raw_body = "tar bytes";
  std::vector<Seen> seen;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Seen s;
    // The live row signs wrongly and still expects 413, so the size is judged before the
    // signature; an id that got 403 here would stand out.
    Reply r = Raw("POST", sig_path, big, onsite::Signed(row.id, row.key, big, sig_path));
    s.big_status = r.status;
    s.big_key = MessageKey(r);
    r = Raw("POST", sig_path, "", onsite::Signed(row.id, row.key, "", sig_path));
    s.small_status = r.status;
    s.small_key = MessageKey(r);
    // Stops at the first 429. How many 403 replies come before it depends on timing, so the lists
    // are later compared by first entry, last entry and least length.
    for (int i = 0; i < 12; ++i) {
      r = Raw("POST", raw_target, raw_body,
              With(onsite::Signed(row.id, row.key, raw_body, raw_target), {{"Content-Type", "application/tar"}}));
      s.raw.push_back(r.status);
      if (r.status == 429) {
        s.raw_429_body = r.body;
        break;
      }
    }
    std::string id = std::to_string(row.id);
    std::string mail = "/domain/" + id + "/simpleSendmail?" +
                       onsite::FormSignedQuery(row.key, {{"subj", "s"}, {"body", "b"}});
    // Eight requests are more than the burst of 5, yet all are expected to end in 400: a failed
    // form sign is answered alike however often it is repeated.
    for (int i = 0; i < 8; ++i) {
      r = Raw("POST", mail, "");
      s.form.push_back(r.status);
      s.form_bodies.push_back(r.body);
    }
    std::string content = "file bytes";
    // Both the parameters and the content are signed with the row's key, so only the domain's
    // standing or the wrong key can cause the refusal.
    r = Raw("POST",
            "/domain/" + id + "/mmexport?" +
                onsite::FormSignedQuery(row.key, {{"name", "clip.pdf"}, {"reason", "incident"}}),
            content, {{"ContentSign", onsite::SignV1(row.key, content)}, {"Content-Type", "application/octet-stream"}});
    s.upload_status = r.status;
    s.upload_body = r.body;
    seen.push_back(std::move(s));
  }
  // A reference into the vector, which is no longer added to from here on.
  const Seen& live = seen.back();
  // What the live domain meets with a wrong signature.
  EXPECT_EQ(live.big_status, 413);
  EXPECT_EQ(live.big_key, "request.body.too.large");
  EXPECT_EQ(live.small_status, 403);
  EXPECT_EQ(live.small_key, "not.authenticated");
  ASSERT_FALSE(live.raw.empty());
  EXPECT_EQ(live.raw.front(), 403);
  EXPECT_EQ(live.raw.back(), 429) << "the limit never refused";
  // Five refusals of the signature use up the burst and the 429 is the sixth entry; refills can
  // only make the list longer.
  EXPECT_GE(live.raw.size(), 6u);
  EXPECT_EQ(live.raw_429_body, "");
  EXPECT_EQ(live.form, std::vector<int>(8, 400));
  EXPECT_EQ(live.form_bodies, std::vector<std::string>(8, ""));
  EXPECT_EQ(live.upload_status, 400);
  EXPECT_EQ(live.upload_body, "");
  // Ends one short of the last entry, which is the live row itself.
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Seen& s = seen[i];
    EXPECT_EQ(s.big_status, live.big_status);
    EXPECT_EQ(s.big_key, live.big_key);
    EXPECT_EQ(s.small_status, live.small_status);
    EXPECT_EQ(s.small_key, live.small_key);
    // The burst is used up by refusals of the signature, then the limit refuses; the refill
    // of a slow run may let a few more through first.
    ASSERT_FALSE(s.raw.empty());
    EXPECT_EQ(s.raw.front(), 403);
    EXPECT_EQ(s.raw.back(), 429) << "the limit never refused";
    EXPECT_GE(s.raw.size(), 6u);
    EXPECT_EQ(s.raw_429_body, live.raw_429_body);
    EXPECT_EQ(s.form, live.form);
    EXPECT_EQ(s.form_bodies, live.form_bodies);
    EXPECT_EQ(s.upload_status, live.upload_status);
    EXPECT_EQ(s.upload_body, live.upload_body);
  }
}

// Fails every domain look-up with a text of the database's own.
class BrokenDomains : public model::testsupport::DomainServiceStub {
 public:
  // The look-up fails, which differs from finding no domain: that would be an empty optional and a
  // refusal of the signature. The text has two marks, a word and an address, that the test
  // searches for in the replies.
  core::Result<std::optional<model::Domain>> FindByID(model::DBContext&, int64_t) override {
    return core::errors::New("pq: relation \"domain\" is on fire at 10.0.0.7");
  }
};

TEST_F(OnSite, AFailedDomainLookUpIsAnInternalServerError) {
  auto undo = E().Replace(&model::ServiceSlots::DomainService,
                          std::shared_ptr<model::DomainService>(std::make_shared<BrokenDomains>()));
  const std::string raw_target = "/tvn/api/v2/backup?name=b.tar&local=1&shared=1&tickets=1";
  struct Case {
    std::string name, method, target, body;
    Headers headers;
    std::string want_body;  // exact; empty: the envelope's key is checked
  };
  std::string id = std::to_string(domain_.ID);
  // Every request is signed correctly, so the failing look-up is the only cause. The first two
  // answer in the JSON envelope, while the form sign check writes plain text, given in want_body.
  const Case cases[] = {
      {"signature", "POST", "/tvn/api/v2/masterNode", "", onsite::Signed(domain_.ID, secret_, "", "/tvn/api/v2/masterNode"), ""},
      {"raw upload",
       "POST",
       raw_target,
       "tar",
       With(onsite::Signed(domain_.ID, secret_, "tar", raw_target), {{"Content-Type", "application/tar"}}),
       ""},
      {"form sign",
       "POST",
       "/domain/" + id + "/simpleSendmail?" + onsite::FormSignedQuery(secret_, {{"subj", "s"}}),
       "",
       {},
       "internal server error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Raw(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, 500) << r.body;
    // Neither mark of the store's text may appear in the reply, whatever its form.
    EXPECT_EQ(r.body.find("fire"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("10.0.0.7"), std::string::npos) << r.body;
    if (c.want_body.empty()) {
      EXPECT_EQ(MessageKey(r), "internal.server.error") << r.body;
    } else {
      EXPECT_EQ(r.body, c.want_body);
    }
  }
  // The loop holds only EXPECT checks, which do not leave the test, so the slot is restored even
  // after a failure.
  undo();
}

// ---- VSaaS mode ----

class OnSiteVsaas : public OnSite {
 protected:
  // Read by WebOptions, which then also sets VSAAS_MODE for the engine.
  bool Vsaas() override { return true; }
};

TEST_F(OnSiteVsaas, ConnectionRoutesAreUnknown) {
  // The body is filled in, and the 404 shows that no such route answers in this mode, not even to
  // refuse the user token.
  for (const char* path : {"/tvn/api/v2/domains", "/tvn/api/v2/domainsJwt"}) {
    Reply r = Raw("POST", path, R"({"userToken":"x","name":"n","publicA":"AA=="})");
    EXPECT_EQ(r.status, 404) << path << " " << r.body;
  }
  // The path that was unknown for POST still serves DELETE, so a domain that is already connected
  // can be removed with its own token.
  EXPECT_EQ(Raw("DELETE", "/tvn/api/v2/domains", "", {{"Authorization", E().DomainToken(domain_)}}).status, 200);
}

}  // namespace
}  // namespace local_tarvocloud::handler::tvn
