// Every paged list of the client API reads a negative page as no page at all: the answer is
// the first page of the default size, as if the query said nothing of pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local-tarvocloud/handler/cloud/testing/engine.h"
#include "local-tarvocloud/handler/v3/testing/uploader_double.h"
#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/identity_services.h"
#include "local-tarvocloud/service/helper/context.h"
#include "platform/io/io.h"

namespace local_tarvocloud::handler::rest {
namespace {

using cloud::testing::Headers;
using cloud::testing::Reply;
using v3::testing::At;

std::string Str(int64_t v) { return std::to_string(v); }

// Fills one domain with several entries for each list, through the real services where that is
// practical, so that paging has something to cut.
class Paging : public cloud::testing::WebTest {
 protected:
  void SetUpDatabase() override {
    WebTest::SetUpDatabase();
    // A fatal failure in the base only returns from the base, so without this line the set-up
    // would go on with an engine that may not be usable.
    if (HasFatalFailure()) return;
    undo_ = E().Replace(&model::ServiceSlots::UploaderService, std::shared_ptr<model::Uploader>(uploader_));
    owner_ = E().CreateUser();
    domain_ = E().CreateDomain(owner_);
  }
  void TearDown() override {
    // Empty when the set-up stopped early. The uploader is put back while the engine still exists,
    // before the base takes it down.
    if (undo_) undo_();
    WebTest::TearDown();
  }
  // The declared size of 3 matches the content "abc".
  void Export(const std::string& name) {
    model::MmExportFile f;
    f.Reason = "alarm";
    f.File.FileInfo.OriginalName = name;
    f.File.FileInfo.MimeType = "video/mp4";
    f.File.FileInfo.Size = 3;
    f.File.FileInfo.DomainID = domain_.ID;
    f.File.FileInfo.OwnerID = owner_.ID;
    auto c = E().Services().CreateContext();
    io::StringReader content("abc");
    auto out = c->Services().FileService()->UploadMMExportFile(*c, domain_.ID, f, content);
    EXPECT_TRUE(out.ok()) << out.error().Message();
  }
  // The role name carries the user's id, so each member gets a role of its own in the shared
  // domain.
  void Member(const model::User& u) {
    ASSERT_FALSE(E().Services().DoInNewContext([&](model::TVCContext& c) -> core::Error {
      TC_TRY(c.Services().RoleService()->CreateAndAssignRole(c, owner_, u, domain_, "viewer-" + Str(u.ID)));
      return nullptr;
    }));
  }

  std::shared_ptr<v3::testing::UploaderDouble> uploader_ = std::make_shared<v3::testing::UploaderDouble>();
  std::function<void()> undo_;
  model::User owner_;
  model::Domain domain_;
};

TEST_F(Paging, ANegativePageIsTheDefaultPage) {
  // The set-up already made the domain, so its id can go straight into the paths.
  const std::string d = "/domains/" + Str(domain_.ID);
  for (const std::string name : {"a.mp4", "b.mp4", "c.mp4"}) Export(name);
  for (const std::string name : {"n1", "n2", "n3"}) {
    ASSERT_FALSE(
        E().DB()
            .Exec("INSERT INTO domain_node (domain_id, name, status) VALUES ($1, $2, 'online')", domain_.ID, name)
            .error());
  }
  for (const std::string name : {"one", "two", "three"}) {
    Headers h = Auth(owner_);
    h["Content-Type"] = "application/tar";
    auto r = Api("POST", d + "/backups/files?name=" + name + "&local=1&shared=1&tickets=1", "tar", h);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  for (int i = 0; i < 2; i++) Member(E().CreateUser());
  // Each call with another name adds to the owner's sessions, which gives the session list more
  // than one entry.
  for (int i = 0; i < 2; i++) E().AccessToken(owner_, "web-" + Str(i));
  const Headers auth = Auth(owner_);

  const std::vector<std::string> lists = {
      "/domains",
      d + "/files",
      d + "/nodes",
      d + "/backups/files",
      d + "/users?include=roles",
      "/users/" + Str(owner_.ID) + "/sessions",
  };
  // The mixed pairs matter most: with limit=1 and offset=-1, a reader that dropped only the bad
  // half would answer with a single entry. One negative value has to discard the good one beside
  // it.
  const std::vector<std::string> negative = {
      "page[limit]=-1",
      "page[offset]=-1",
      "page[limit]=-5&page[offset]=-2",
      "page[limit]=1&page[offset]=-1",
      "page[limit]=-1&page[offset]=1",
  };
  for (const auto& list : lists) {
    // The users list already carries a query, so its page parameters are joined with an ampersand.
    const std::string sep = list.find('?') == std::string::npos ? "?" : "&";
    // The answer without page parameters is the yardstick for all the others.
    Reply plain = Api("GET", list, "", auth);
    ASSERT_EQ(plain.status, 200) << list << ": " << plain.body;
    // The lists have more than one entry, so a page that took effect would show.
    Reply second = Api("GET", list + sep + "page[offset]=1", "", auth);
    // Guards the test itself: if the offset changed nothing, the equal bodies below would prove
    // nothing.
    EXPECT_NE(second.body, plain.body) << list;
    for (const auto& q : negative) {
      Reply r = Api("GET", list + sep + q, "", auth);
      EXPECT_EQ(r.status, 200) << list << "?" << q << ": " << r.body;
      // Compares whole bodies, so entries, their order and any page details must all agree.
      EXPECT_EQ(r.body, plain.body) << list << "?" << q;
    }
  }
}

}  // namespace
}  // namespace local_tarvocloud::handler::rest
