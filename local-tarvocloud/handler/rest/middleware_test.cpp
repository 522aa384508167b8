// The client API's middleware on probe routes of the real engine: who gets through each
// check, and what the refused get.
#include "local-tarvocloud/handler/rest/middleware.h"

#include <gtest/gtest.h>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/model/records.h"
#include "local-tarvocloud/model/testing/stubs.h"
#include "platform/core/fmt.h"
#include "platform/io/io.h"
#include "platform/net/net.h"

namespace local_tarvocloud::handler::rest {
namespace {

using cloud::testing::EngineOptions;
using cloud::testing::Headers;
using cloud::testing::Reply;

// Gives the envelope's messageKey, or the whole body in angle brackets when there is no such
// string. The brackets keep a plain body from passing for a key, and a failed comparison then
// prints what the server really said.
std::string Key(const Reply& r) {
  json::Value v = r.JSON();
  const json::Value* k = v.IsObject() ? v.Find("messageKey") : nullptr;
  return k && k->IsString() ? k->AsString() : "<" + r.body + ">";
}

// Links of stored files, as the upload service would sign them.
class Links : public model::testsupport::UploaderStub {
 public:
  // Ignores the id and always succeeds, so a refusal seen in ExportedFiles comes from the checks
  // and not from signing the links.
  core::Result<model::FileLinks> CreateLinks(const model::FileID&) override {
    return model::FileLinks{.DownloadLink = "https://files.example/d", .ThumbnailLink = "https://files.example/t"};
  }
};

// A role service that cannot answer.
class BrokenRoles : public model::testsupport::RoleServiceStub {
 public:
  // An error is not the same as false here: "has no role" must end in 403, while "could not find
  // out" must end in 500.
  core::Result<bool> IsUserHasRoleInDomain(model::DBContext&, const model::Domain&, const model::User&) override {
    return core::errors::New("role store down");
  }
  core::Result<bool> IsUserHasAdminRoleInDomain(model::DBContext&, const model::Domain&, const model::User&) override {
    return core::errors::New("role store down");
  }
};

// Each probe route puts one check ahead of a tiny handler that prints what the check left in the
// context. A 200 with the right body therefore proves two things: the caller was let through, and
// the object of the path was stored for the handlers behind it. Limits reuses the same routes.
class Checks : public cloud::testing::WebTest {
 protected:
  // Every probe answers what the checks stored.
  void AddTestRoutes(http::Engine& engine, v3::testing::Engine& e) override {
    // Built here because the services and the configuration belong to the engine that is handed
    // in. The routes below take their checks from it, so it has to be filled first.
    mw_ = NewMiddleware(e.Services(), e.Config());
    const Middleware& mw = mw_;
    auto user = [](TVCContext& c) { c.String(200, "user " + std::to_string(c.GetUserFromContext().ID)); };
    auto domain = [](TVCContext& c) { c.String(200, "domain " + std::to_string(c.GetDomainFromContext().ID)); };
    // Prints the domain as well, since the node check has to store both, as in "node 7 domain 3".
    auto node = [](TVCContext& c) {
      c.String(200, "node " + std::to_string(c.GetNodeFromContext().ID) + " domain " +
                        std::to_string(c.GetDomainFromContext().ID));
    };
    auto list = [](TVCContext& c) { c.String(200, "list " + std::to_string(c.GetFaceListFromContext().ID)); };
    http::RouterGroup p = engine.Group("/probe");
    // User puts the access token check ahead of the listed handlers. Route adds no such check, so
    // the lists given to it name their own authentication, or none, as on the download route.
    p.GET("/user", mw.User({user}));
    // Goes through Route because User would ask for an access token and turn the refresh token
    // away.
    p.GET("/refresh", mw.Route({mw.UserAuthWithRefreshToken, user}));
    p.GET("/domains/:domainId", mw.User({mw.CheckUserHaveAccessToDomainInPath, domain}));
    p.GET("/admin/domains/:domainId", mw.User({mw.CheckUserAdminOfDomainInPath, domain}));
    p.GET("/nodes/:nodeId", mw.User({mw.CheckUserAdminOfDomainNodeInPath, node}));
    // The path names only a file, so printing the domain shows that the check found it through the
    // file.
    p.GET("/files/:fileId", mw.User({mw.CheckUserAccessToFileMetaHandler, domain}));
    // The same path as the GET above under a stricter check: an operator of the domain may read
    // the file but not delete it.
    p.DELETE("/files/:fileId", mw.User({mw.CheckUserIsAdminForFileHandler, domain}));
    p.GET("/users/:userId", mw.User({mw.CheckUserHaveSameUserID, user}));
    p.GET("/reports", mw.Route({mw.UserAuthHandler, mw.CheckUserIsCloudAdmin, user}));
    // The path holds a face, yet the handler prints a list: the check has to go from the face to
    // the list it belongs to, where the rights are kept.
    p.GET("/faces/:faceId", mw.User({mw.CheckUserHasEditAccessToFaceInPath, list}));
    p.GET("/view/:faceListId", mw.User({mw.CheckUserHasViewAccessToFaceListInPath, list}));
    p.GET("/add/:faceListId", mw.User({mw.CheckUserHasAddAccessToFaceListInPath, list}));
    p.GET("/edit/:faceListId", mw.User({mw.CheckUserHasEditAccessToFaceListInPath, list}));
    p.GET("/download/:fileId", mw.Route({mw.FindDomainBySharedFileLink, domain}));
  }

  // The statement must end in RETURNING with one integer column, which Scan reads into the id. A
  // failure is recorded without stopping the test, because a helper that returns a value cannot
  // use ASSERT; the caller then goes on with id 0.
  int64_t Insert(const std::string& sql) {
    int64_t id = 0;
    core::Error err = E().DB().QueryRow(sql).Scan(id);
    EXPECT_FALSE(err) << sql << ": " << err.Message();
    return id;
  }
  // Makes the role in the domain first, then assigns it by looking it up again by domain and name,
  // so the order of the two statements matters.
  void Grant(const model::User& u, const model::Domain& d, const std::string& role) {
    Insert("INSERT INTO role (name, domain_id) VALUES ('" + role + "', " + std::to_string(d.ID) + ") RETURNING id");
    // The assignment starts a day back, so it is already in force when the next request comes.
    Insert("INSERT INTO user_role (user_id, role_id, from_time) SELECT " + std::to_string(u.ID) +
           ", r.id, now() - interval '1 day' FROM role r WHERE r.domain_id = " + std::to_string(d.ID) +
           " AND r.name = '" + role + "' RETURNING id");
  }
  // Writes the stored file's row first, because the export row points at it. The id returned is
  // that of the export row, which is the one the file routes take in their path.
  int64_t FileIn(const model::Domain& d) {
    // The random part keeps the keys apart when several files are made. A domain without a user
    // gets owner 0.
    int64_t info = Insert("INSERT INTO file_info (key, size, domain_id, create_time, salt, owner_id) VALUES ('k-" +
                          core::NewUUID() + "', 3, " + std::to_string(d.ID) + ", now(), '', " +
                          std::to_string(d.UserID.value_or(0)) + ") RETURNING id");
    return Insert("INSERT INTO mm_export_file (reason, file_info_id) VALUES ('manual', " + std::to_string(info) +
                  ") RETURNING id");
  }
  // Sends an empty body with any method, GET unless told otherwise. The path goes out as it
  // stands, whereas Api puts /api/v1 in front, which is why the probes are reached through Raw.
  Reply Get(const std::string& path, const Headers& h = {}, const std::string& method = "GET") {
    return Raw(method, path, "", h);
  }

  Middleware mw_;
};

TEST_F(Checks, TokensOfTheRequest) {
  auto u = E().CreateUser();
  auto blocked = E().CreateBlockedUser();
  // Both tokens belong to one user, so the cases differ only in the kind of token and in how it is
  // sent.
  auto pair = Tokens(u);
  std::string access = pair.AccessToken, refresh = pair.RefreshToken;
  std::string mine = "user " + std::to_string(u.ID);
  // The table fixes the order of lookup. A header that is not empty decides alone, with or without
  // the exact word "Bearer"; the query counts when the header is absent or empty. So a broken
  // header is refused even beside a good authToken in the query. Each kind of token opens only the
  // route meant for it.
  struct Case {
    std::string name, path;
    Headers headers;
    int status;
    std::string want;  // the body, or the envelope's key
  } cases[] = {
      {"none", "/probe/user", {}, 401, "not.authenticated"},
      {"bearer", "/probe/user", {{"Authorization", "Bearer " + access}}, 200, mine},
      {"bare", "/probe/user", {{"Authorization", access}}, 200, mine},
      {"query", "/probe/user?authToken=" + access, {}, 200, mine},
      {"empty header, query", "/probe/user?authToken=" + access, {{"Authorization", ""}}, 200, mine},
      {"header wins over query",
       "/probe/user?authToken=" + access,
       {{"Authorization", "Bearer x.y.z"}},
       401,
       "not.authenticated"},
      {"lower-case bearer", "/probe/user", {{"Authorization", "bearer " + access}}, 401, "not.authenticated"},
      {"refresh as access", "/probe/user", {{"Authorization", "Bearer " + refresh}}, 401, "not.authenticated"},
      {"access as refresh", "/probe/refresh", {{"Authorization", "Bearer " + access}}, 401, "not.authenticated"},
      {"refresh", "/probe/refresh", {{"Authorization", "Bearer " + refresh}}, 200, mine},
      {"blocked", "/probe/user", Auth(blocked), 403, "error.user.blocked"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A probe that lets the caller through answers plain text, a refusal answers an envelope, so
    // the status decides how the body is read.
    EXPECT_EQ(r.status == 200 ? r.body : Key(r), c.want) << c.name;
  }

  // A closed session closes its tokens.
  core::Error err = E().Services().DoInNewContext(
      [&](model::TVCContext& c) { return E().Services().SessionService()->DeleteSessionsByUser(c, u); });
  // Has to stop the test: if the sessions were still there, the two checks below would fail for a
  // misleading reason.
  ASSERT_FALSE(err) << err.Message();
  // The same token got 200 in the table above and has not changed since, so the 401 shows that a
  // token is good only as long as its session is stored.
  EXPECT_EQ(Get("/probe/user", {{"Authorization", access}}).status, 401);
  EXPECT_EQ(Get("/probe/refresh", {{"Authorization", refresh}}).status, 401);
}

TEST_F(Checks, DomainAndNodeOfThePath) {
  auto owner = E().CreateUser(), operator_ = E().CreateUser(), stranger = E().CreateUser();
  auto d = E().CreateDomain(owner);
  // An operator has a role in the domain without being its administrator, which is what separates
  // the plain check from the admin one.
  Grant(operator_, d, "operator");
  std::string id = std::to_string(d.ID);
  int64_t node =
      Insert("INSERT INTO domain_node (domain_id, name, status) VALUES (" + id + ", 'n1', 'online') RETURNING id");
  // This node exists but has no domain to hold rights in, so nobody can be its administrator and
  // even the owner of the other domain gets 403.
  int64_t orphan =
      Insert("INSERT INTO domain_node (domain_id, name, status) VALUES (NULL, 'n2', 'online') RETURNING id");
  std::string ok = "domain " + id, on_node = "node " + std::to_string(node) + " domain " + id;
  // A foreign domain, an unknown one and a path value that is no number all get the same 403 with
  // the same key, so the answer does not tell which domains exist. The same holds for nodes.
  struct Case {
    std::string path;
    const model::User* who;
    int status;
    std::string want;
  } cases[] = {
      {"/probe/domains/" + id, &owner, 200, ok},
      {"/probe/domains/" + id, &operator_, 200, ok},
      {"/probe/domains/" + id, &stranger, 403, "not.authenticated"},
      {"/probe/domains/abc", &owner, 403, "not.authenticated"},
      {"/probe/domains/999999", &owner, 403, "not.authenticated"},
      {"/probe/admin/domains/" + id, &owner, 200, ok},
      {"/probe/admin/domains/" + id, &operator_, 403, "not.authenticated"},
      {"/probe/nodes/" + std::to_string(node), &owner, 200, on_node},
      {"/probe/nodes/" + std::to_string(node), &operator_, 403, "not.authenticated"},
      {"/probe/nodes/" + std::to_string(orphan), &owner, 403, "not.authenticated"},
      {"/probe/nodes/999999", &owner, 403, "not.authenticated"},
      {"/probe/nodes/x", &owner, 403, "not.authenticated"},
  };
  for (const auto& c : cases) {
    auto r = Get(c.path, Auth(*c.who));
    EXPECT_EQ(r.status, c.status) << c.path << " by " << c.who->ID << ": " << r.body;
    EXPECT_EQ(r.status == 200 ? r.body : Key(r), c.want) << c.path;
  }

  // From here until undo() runs, every role lookup of the engine fails. The swap comes after the
  // table because its cases need the real roles.
  auto undo = E().Replace(&model::ServiceSlots::RoleService,
                          std::shared_ptr<model::RoleService>(std::make_shared<BrokenRoles>()));
  // The owner got 200 on both paths in the table, so the 500 can only come from the failing role
  // service. It also shows that owners go through the role lookup too.
  for (const std::string& path : {"/probe/domains/" + id, "/probe/admin/domains/" + id}) {
    auto r = Get(path, Auth(owner));
    EXPECT_EQ(r.status, 500) << path << ": " << r.body;
    EXPECT_EQ(Key(r), "internal.server.error") << path;
  }
  // An unknown domain is refused before the roles are asked.
  EXPECT_EQ(Get("/probe/domains/999999", Auth(owner)).status, 403);
  // Puts the real role service back into its slot.
  undo();
}

TEST_F(Checks, ExportedFiles) {
  auto undo =
      E().Replace(&model::ServiceSlots::UploaderService, std::shared_ptr<model::Uploader>(std::make_shared<Links>()));
  auto owner = E().CreateUser(), operator_ = E().CreateUser(), stranger = E().CreateUser();
  auto d = E().CreateDomain(owner);
  Grant(operator_, d, "operator");
  // The id is that of the export row, while the expected body names the domain, so the two cannot
  // be mixed up by a check that stores the wrong one.
  std::string file = std::to_string(FileIn(d)), ok = "domain " + std::to_string(d.ID);
  // GET refuses under a key of its own, the same for a stranger, an unknown id and a value that is
  // no number. DELETE refuses with the general key. Only the GET cases let the operator through.
  struct Case {
    std::string method, id;
    const model::User* who;
    int status;
    std::string want;
  } cases[] = {
      {"GET", file, &owner, 200, ok},
      {"GET", file, &operator_, 200, ok},
      {"GET", file, &stranger, 403, "error.file.export.meta"},
      {"GET", "abc", &owner, 403, "error.file.export.meta"},
      {"GET", "999999", &owner, 403, "error.file.export.meta"},
      {"DELETE", file, &owner, 200, ok},
      {"DELETE", file, &operator_, 403, "not.authenticated"},
      {"DELETE", "abc", &owner, 403, "not.authenticated"},
  };
  for (const auto& c : cases) {
    auto r = Get("/probe/files/" + c.id, Auth(*c.who), c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.id << " by " << c.who->ID << ": " << r.body;
    EXPECT_EQ(r.status == 200 ? r.body : Key(r), c.want) << c.method << " " << c.id;
  }

  // The public link: the file's domain, or a plain 404.
  auto r = Get("/probe/download/" + file);
  // The request carried no token: on this route the file id alone leads to the domain.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, ok);
  // There is no envelope on this route, so the body is compared as it is instead of going through
  // Key. A malformed id and an unknown one look alike to the caller.
  for (std::string bad : {"abc", "999999"}) {
    r = Get("/probe/download/" + bad);
    EXPECT_EQ(r.status, 404) << bad;
    EXPECT_EQ(r.body, "Not found") << bad;
  }
}

TEST_F(Checks, SameUserAndCloudAdministrator) {
  auto u = E().CreateUser(), other = E().CreateUser(), admin = E().CreateAdmin();
  // The check compares the id in the path with the user of the token, so u passes on its own id
  // and is refused on that of the other user below.
  auto r = Get("/probe/users/" + std::to_string(u.ID), Auth(u));
  EXPECT_EQ(r.status, 200) << r.body;
  r = Get("/probe/users/" + std::to_string(other.ID), Auth(u));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Key(r), "not.authenticated");
  // A value that is no number fails before the two ids can be compared, hence 400 and not 403.
  r = Get("/probe/users/x", Auth(u));
  EXPECT_EQ(r.status, 400);
  // Here the key carries the parser's message and not a fixed word, so only the part that quotes
  // the bad value is looked for.
  EXPECT_NE(Key(r).find("parsing \"x\""), std::string::npos) << r.body;

  EXPECT_EQ(Get("/probe/reports", Auth(admin)).status, 200);
  // The token itself is good, so the refusal is 403 and not the 401 of a missing login.
  r = Get("/probe/reports", Auth(u));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Key(r), "not.authenticated");
}

TEST_F(Checks, FacesAndFaceLists) {
  auto owner = E().CreateUser();
  // Entry i of this array gets role i of the next one, and the table below counts on that same
  // order.
  model::User by_role[3] = {E().CreateUser(), E().CreateUser(), E().CreateUser()};
  const char* roles[3] = {"view", "add", "edit"};
  auto stranger = E().CreateUser();
  std::string o = std::to_string(owner.ID);
  // The owner gets no share row: owning the list is enough to pass all four checks.
  int64_t list = Insert("INSERT INTO face_list (name, owner_id) VALUES ('staff', " + o + ") RETURNING id");
  std::string l = std::to_string(list);
  for (int i = 0; i < 3; i++)
    Insert("INSERT INTO face_list_share (face_list_id, role, user_id, from_user_id, from_time) VALUES (" + l + ", '" +
           roles[i] + "', " + std::to_string(by_role[i].ID) + ", " + o + ", now()) RETURNING id");
  // A face needs a stored file behind it. Unlike in FileIn the file gets no domain, since access
  // to a face is decided by its list.
  int64_t info = Insert("INSERT INTO file_info (key, size, create_time) VALUES ('face-" + core::NewUUID() +
                        "', 3, now()) RETURNING id");
  std::string face = std::to_string(Insert("INSERT INTO face (face_list_id, file_info_id, name, comment) VALUES (" + l +
                                           ", " + std::to_string(info) + ", 'f', '') RETURNING id"));
  std::string ok = "list " + l;
  // Who passes each check: owner, view, add, edit, stranger.
  struct Case {
    // The probe to call; the handler behind it prints the list, also when the path names a face.
    std::string path;
    bool pass[5];
  } cases[] = {
      {"/probe/view/" + l, {true, true, true, true, false}},
      {"/probe/add/" + l, {true, false, true, true, false}},
      {"/probe/edit/" + l, {true, false, false, true, false}},
      {"/probe/faces/" + face, {true, false, false, true, false}},
  };
  // The order must be that of the pass columns: owner, view, add, edit, stranger. A user added
  // here needs a column in every row.
  const model::User* who[5] = {&owner, &by_role[0], &by_role[1], &by_role[2], &stranger};
  for (const auto& c : cases)
    for (int i = 0; i < 5; i++) {
      auto r = Get(c.path, Auth(*who[i]));
      if (c.pass[i]) {
        EXPECT_EQ(r.status, 200) << c.path << " by " << i << ": " << r.body;
        EXPECT_EQ(r.body, ok) << c.path;
      } else {
        EXPECT_EQ(r.status, 403) << c.path << " by " << i << ": " << r.body;
        EXPECT_EQ(Key(r), "not.authenticated") << c.path;
      }
    }

  // An unknown list is 404 for anybody; a path value that is no number is 400.
  for (std::string path : {"/probe/view/999999", "/probe/faces/999999"}) {
    // The stranger gets 403 on the existing list above but 404 here, so the list or face is looked
    // up before the rights are weighed.
    auto r = Get(path, Auth(stranger));
    EXPECT_EQ(r.status, 404) << path << ": " << r.body;
    EXPECT_EQ(Key(r), "not.found") << path;
  }
  auto r = Get("/probe/edit/x", Auth(owner));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(Key(r).find("parsing \"x\""), std::string::npos) << r.body;
}

// Raw bodies capped at 1000 bytes here; decoded ones at 16 MiB.
class Bodies : public cloud::testing::WebTest {
 protected:
  // Sets only the cap of raw routes. It is small so that the sizes on either side of it are cheap
  // to send.
  EngineOptions WebOptions() override { return {.env = {{"TARVOCLOUD_MAX_UPLOAD_BODY_SIZE", "1000"}}}; }
  void AddTestRoutes(http::Engine& engine, v3::testing::Engine& e) override {
    mw_ = NewMiddleware(e.Services(), e.Config());
    // The cap shows up as a read error in the middle of the handler, so the handler has to
    // recognize it and answer with the 413 error; other read errors are passed on as they are. The
    // byte count in the reply proves that a body within the cap arrived whole.
    auto read = [](TVCContext& c) {
      auto body = io::ReadAll(*c.Engine()->Request().body);
      if (!body.ok()) return c.ResponseJSONError(IsBodyTooLarge(body.error()) ? BodyTooLargeError() : body.error());
      c.String(200, std::to_string(body->size()));
    };
    // Both routes run the same handler, so any difference in what they accept comes from the Raw
    // and Route wrappers.
    engine.POST("/probe/raw", mw_.Raw({read}));
    engine.POST("/probe/decoded", mw_.Route({read}));
  }
  Middleware mw_;
};

// Both caps are inclusive: 1000 bytes pass on the raw route and 1001 do not, 16777216 pass on the
// decoded route and one more does not. The login case shows that the decoded cap holds on a real
// route as well as on the probes.
TEST_F(Bodies, CapsByKind) {
  struct Case {
    std::string path;
    size_t size;
    int status;
  } cases[] = {
      {"/probe/raw", 1000, 200},
      {"/probe/raw", 1001, 413},
      {"/probe/decoded", 1001, 200},
      {"/probe/decoded", size_t(16) << 20, 200},
      {"/probe/decoded", (size_t(16) << 20) + 1, 413},
      {"/api/v1/users/login", (size_t(16) << 20) + 1, 413},
  };
  for (const auto& c : cases) {
    auto r = Raw("POST", c.path, std::string(c.size, 'x'), {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.size;
    if (c.status == 413) {
      EXPECT_EQ(Key(r), "request.body.too.large") << c.path << " " << c.size << ": " << r.body.substr(0, 200);
    } else {
      EXPECT_EQ(r.body, std::to_string(c.size)) << c.path;
    }
  }
}

// A body of unknown length is cut where it passes the cap.
TEST_F(Bodies, ChunkedBodyPastTheCapWhileRead) {
  // Dial takes a host and port, so the scheme is cut from the front of the URL.
  std::string addr = E().URL().substr(std::string("http://").size());
  // Writes the request by hand to get a chunked body, which declares no total length: the cap can
  // then only act while the body is being read. The chunk size goes out in hexadecimal, 1000 as
  // 3e8 and 1001 as 3e9.
  auto send = [&](size_t size) {
    auto conn = net::Dial(addr, 5 * core::Second);
    EXPECT_TRUE(conn.ok());
    // ASSERT cannot be used in a lambda that returns a value, so a failed connection is reported
    // above and left here by hand.
    if (!conn.ok()) return std::string();
    std::string chunk(size, 'y');
    std::string req = "POST /probe/raw HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      core::Sprintf("%x", size) + "\r\n" + chunk + "\r\n0\r\n\r\n";
    EXPECT_FALSE((*conn)->Write(req));
    // The request asked for the connection to be closed, so reading to the end gives the whole
    // reply and then stops.
    auto all = io::ReadAll(**conn);
    return all.ok() ? *all : std::string();
  };
  std::string under = send(1000), over = send(1001);
  // Searching backwards from position 0 can match only at the very start, so this tests a prefix.
  EXPECT_EQ(under.rfind("HTTP/1.1 200", 0), 0u) << under;
  EXPECT_EQ(over.rfind("HTTP/1.1 413", 0), 0u) << over;
  EXPECT_NE(over.find("request.body.too.large"), std::string::npos) << over;
}

// The echo answers anyone, without a token: the head's secrets are masked as in every dump,
// and it takes 64 KiB of body at most, as every route without a token.
TEST_F(Bodies, TheEchoMasksSecretsAndTakes64KiBAtMost) {
  auto r = Api("POST", "/test?authToken=t0k3n&x=1", "hello",
               {{"Authorization", "Bearer s3cr3t"},
                {"Cookie", "session=c00k1e"},
                {"X-TarvoCloud-Sign", "s1gn4ture"},
                {"X-Probe", "p"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Searches the whole answer, so a secret that turned up in any other place would be caught too.
  for (const char* secret : {"t0k3n", "s3cr3t", "c00k1e", "s1gn4ture"})
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret << " in " << r.body;
  // Only the value of authToken is masked; the parameter's name and the rest of the query stay
  // readable.
  EXPECT_EQ(r.body.rfind("POST /api/v1/test?authToken=***&x=1 HTTP/1.1\r\n", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\r\nAuthorization: ***\r\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\r\nCookie: ***\r\n"), std::string::npos) << r.body;
  // A header that holds no secret comes through unchanged, so the masking is not a blanket one.
  EXPECT_NE(r.body.find("\r\nX-Probe: p\r\n"), std::string::npos) << r.body;
  // The last nine bytes are the four of the blank line that ends the head and the five of "hello".
  EXPECT_EQ(r.body.substr(r.body.size() - 9), "\r\n\r\nhello") << r.body;
  // 65536 bytes pass and 65537 do not. The first is far above the 1000 bytes this fixture sets for
  // raw routes, so that setting does not reach the echo.
  struct Case {
    size_t size;
    int status;
  } cases[] = {{size_t(64) << 10, 200}, {(size_t(64) << 10) + 1, 413}};
  for (const auto& c : cases) {
    auto got = Api("PUT", "/test", std::string(c.size, 'x'), {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(got.status, c.status) << c.size;
  }
}

// A body that breaks off while the echo reads it: the client is told so in fixed words, and
// why (the reader's own text) is only logged.
TEST_F(Bodies, TheEchoTellsABrokenBodyInFixedWords) {
  std::string addr = E().URL().substr(std::string("http://").size());
  auto conn = net::Dial(addr, 5 * core::Second);
  ASSERT_TRUE(conn.ok());
  // Ten bytes of the hundred it declares, then no more.
  ASSERT_FALSE((*conn)->Write("POST /api/v1/test HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                              "Content-Length: 100\r\n\r\n0123456789"));
  // Closes only the sending side: the server meets the end after 10 of 100 bytes, while the reply
  // can still be read here.
  ASSERT_TRUE((*conn)->CloseWrite());
  auto all = io::ReadAll(**conn);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->rfind("HTTP/1.1 500", 0), 0u) << *all;
  auto body_at = all->find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << *all;
  // The body starts four bytes after the blank line is found. It is compared whole, so any of the
  // reader's own text added to it would fail the test.
  EXPECT_EQ(all->substr(body_at + 4), "request body not readable") << *all;
}

// Local buckets (no Redis): three requests per key, then a long wait.
class Limits : public Checks {
 protected:
  // The tiny limit keeps a bucket from filling up again while the test runs, so the counts below
  // depend on the burst of three and not on timing.
  EngineOptions WebOptions() override {
    return {.env = {{"TARVOCLOUD_RATE_LIMIT_REDIS_ADDR", ""},
                    {"TARVOCLOUD_RATE_LIMIT_LIMIT", "0.001"},
                    {"TARVOCLOUD_RATE_LIMIT_BURST", "3"}}};
  }
};

TEST_F(Limits, EachKeyHasItsWindow) {
  auto a = E().CreateUser(), b = E().CreateUser();
  auto ta = Auth(a), tb = Auth(b);
  std::vector<int> seen;
  // Three requests use up the burst and the fourth is refused.
  for (int i = 0; i < 4; i++) seen.push_back(Get("/probe/user", ta).status);
  EXPECT_EQ(seen, (std::vector<int>{200, 200, 200, 429}));
  // The window stays shut for a fifth request. This refusal comes without a body or a request id,
  // so clients have only the status to go by.
  auto r = Get("/probe/user", ta);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "") << "no envelope";
  EXPECT_EQ(r.header.Get("X-Request-Id"), "") << "no envelope";
  EXPECT_EQ(Get("/probe/user", tb).status, 200) << "another user, another window";
  // "about" is a window per client address, apart from the users' windows: a caller held at
  // 429 keeps no other caller out.
  for (int i = 0; i < 3; i++) EXPECT_EQ(Api("GET", "/about").status, 200);
  EXPECT_EQ(Api("GET", "/about").status, 429);
  // The token of b makes no difference here: the calls without a token from this address have
  // already used up the window.
  EXPECT_EQ(Api("GET", "/about", "", tb).status, 429) << "the same client";
  EXPECT_EQ(Get("/probe/user", tb).status, 200);
  // Every request of the test comes from one machine, so this header stands in for a second client
  // address, which gets three calls of its own.
  const Headers other = {{"X-Real-Ip", "203.0.113.5"}};
  for (int i = 0; i < 3; i++) EXPECT_EQ(Api("GET", "/about", "", other).status, 200) << "another client";
  EXPECT_EQ(Api("GET", "/about", "", other).status, 429);
  // The echo route has no limit and answers the request as it came.
  for (int i = 0; i < 5; i++) {
    // Five calls are more than the burst of three, and the last reply is kept for the checks
    // below.
    r = Api("PUT", "/test?x=1", "hello", {{"X-Probe", "p"}});
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(r.body.rfind("PUT /api/v1/test?x=1 HTTP/1.1\r\n", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("X-Probe: p\r\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.substr(r.body.size() - 9), "\r\n\r\nhello") << r.body;
}

// The guard of the routes for the system's own services.
TEST(InternalNetworks, PeerAndForwardedClients) {
  auto nets = net::ParseCIDRList("127.0.0.0/8,::1/128,10.1.0.0/16");
  ASSERT_TRUE(nets.ok());
  struct Case {
    std::string peer;
    Headers headers;
    bool pass;
  } cases[] = {
      {"127.0.0.1:5000", {}, true},
      {"[::1]:5000", {}, true},
      {"10.1.2.3:80", {}, true},
      {"10.2.0.1:80", {}, false},
      {"192.168.1.1:80", {}, false},
      {"127.0.0.1:5000", {{"X-Real-Ip", "10.1.9.9"}}, true},
      {"127.0.0.1:5000", {{"X-Real-Ip", "203.0.113.7"}}, false},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "127.0.0.1"}}, true},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.7, 127.0.0.1"}}, false},
      {"127.0.0.1:5000", {{"X-Forwarded-For", "10.1.0.1, 203.0.113.7"}}, false},
      {"127.0.0.1:5000", {{"X-Real-Ip", "127.0.0.1"}, {"X-Forwarded-For", "203.0.113.7"}}, false},
      {"127.0.0.1:5000", {{"X-Real-Ip", "not-an-address"}}, false},
      {"203.0.113.7:80", {{"X-Real-Ip", "127.0.0.1"}}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    // The guard needs only the peer address and the headers, so a bare request does and no engine
    // is started.
    http::Request r;
    r.remote_addr = c.peer;
    for (const auto& [k, v] : c.headers) r.header.Set(k, v);
    EXPECT_EQ(FromInternalNetwork(r, *nets), c.pass)
        << c.peer << " " << (c.headers.empty() ? "" : c.headers.begin()->second);
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::rest
