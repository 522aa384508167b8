#include <gtest/gtest.h>

#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/notify.h"
#include "local-tarvocloud/model/site_services.h"
#include "local-tarvocloud/service/domain/testing/testsupport.h"

namespace local_tarvocloud::service::domain {
namespace {

class OneFile : public model::testsupport::FileServiceStub {
 public:
  core::Result<std::optional<model::MmExportFile>> FindFileByDomainAndID(model::TVCContext&, int64_t,
                                                                         int64_t id) override {
    if (id != 31) return db::ErrNoRows;
    model::MmExportFile f;
    f.ID = 31;
    f.File.FileInfo.OriginalName = "clip.mp4";
    return std::optional<model::MmExportFile>(f);
  }
};

class Mails : public model::testsupport::EmailServiceStub {
 public:
  std::vector<model::Attachment> attachments;
  long long limit = -1;
  core::Result<std::vector<model::Email>> SendDomainEmail(model::DBContext&, int64_t, const std::string&,
                                                          const std::string&, const std::vector<std::string>&,
                                                          const std::vector<model::Attachment>& a,
                                                          long long daily_limit) override {
    attachments = a;
    limit = daily_limit;
    return std::vector<model::Email>{};
  }
};

class Mail : public testsupport::DomainTest {
 protected:
  void SetUpDatabase() override {
    DomainTest::SetUpDatabase();
    s_.slots.FileService = files_;
    s_.slots.EmailService = mails_;
    InsertDomain(3, "Three", user_);
  }
  std::shared_ptr<OneFile> files_ = std::make_shared<OneFile>();
  std::shared_ptr<Mails> mails_ = std::make_shared<Mails>();
};

TEST_F(Mail, LinksToTheFilesFoundWithinTheDailyLimit) {
  auto c = s_.CreateContext();
  ASSERT_EQ(Text(c->DoInCurrentContext([&] {
              return svc_->Send(*c, 3, "s", "b", {"a@example.com"}, {31, 32});
            })),
            "ok");
  ASSERT_EQ(mails_->attachments.size(), 1u);
  EXPECT_EQ(mails_->attachments[0].Name, "clip.mp4");
  EXPECT_EQ(mails_->attachments[0].DownloadURL, "https://web.example/dashboard/3/exports?file=31");
  EXPECT_EQ(mails_->limit, 10);
  EXPECT_EQ(Text(c->DoInCurrentContext([&] { return svc_->Send(*c, 77, "s", "b", {}, {}); })),
            "domain.not.found.by.id.77");
}

TEST_F(Mail, TheVersionOfAnInstallationComingOnline) {
  model::DomainWentOnline e;
  e.DomainID = 3;
  e.VMSVersionInfo = {"Server", "5.1", "r9"};
  ASSERT_EQ(Text(svc_->UpdateDomainVersion(e)), "ok");
  EXPECT_EQ(Count("SELECT count(*) FROM domain WHERE id = 3 AND vms_version::text = "
                  "'{\"product_name\":\"Server\",\"version\":\"5.1\",\"revision_number\":\"r9\"}'"),
            1);
  EXPECT_NE(s_.sink->Text().find("domain vms version updated"), std::string::npos);
}

}  // namespace
}  // namespace local_tarvocloud::service::domain
