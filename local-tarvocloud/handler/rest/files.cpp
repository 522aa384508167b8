#include "local-tarvocloud/handler/shared/files.h"

#include "local-tarvocloud/handler/rest/routes.h"
#include "local-tarvocloud/handler/shared/lpr.h"
#include "local-tarvocloud/handler/shared/mail.h"
#include "local-tarvocloud/util/config/config.h"

namespace local_tarvocloud::handler::rest {

void addFileRoutes(http::RouterGroup& g, const Middleware& mw, model::Services& s, config::Config& cfg) {
  g.GET("/lists/lpr", mw.User({shared::GetLPRList}));
  if (cfg.App().VSAASMode) return;

  auto files = std::make_shared<const shared::MMExportHandler>();
  g.GET("/domains/:domainId/files", mw.User({mw.CheckUserHaveAccessToDomainInPath,
                                             [files](TVCContext& c) { files->MmExportListPagedSortedFiltered(c); }}));
  g.GET("/files/:fileId",
        mw.User({mw.CheckUserAccessToFileMetaHandler, [files](TVCContext& c) { files->MmexportFileMeta(c); }}));
  g.DELETE("/files/:fileId",
           mw.User({mw.CheckUserIsAdminForFileHandler, [files](TVCContext& c) { files->DeleteMmExportFile(c); }}));
  // A shared link opens only for a signed-in member of the file's domain.
  g.GET("/download/files/:fileId", mw.Route({mw.FindDomainBySharedFileLink, shared::CheckUserHasRoleInSharedFileDomain,
                                             mw.SharedFilesDomainLimit, shared::DownloadFileData}));

  auto mail =
      std::make_shared<const shared::MailjetHandler>(s, cfg.Email().MailjetHookUser, cfg.Email().MailjetHookPassword);
  g.POST("/mailjetEvents", mw.Route({[mail](TVCContext& c) { mail->CheckMailjetHookAuth(c); },
                                     [mail](TVCContext& c) { mail->HandleEvents(c); }}));
}

void addS2SFileRoutes(http::RouterGroup& tvc, const Middleware& mw, model::Services& s, config::Config& cfg) {
  (void)s, (void)cfg;
  tvc.GET("/lprLists", mw.Route({shared::GetLPRListsInternal}));
}

void addUploaderAuthRoute(http::RouterGroup& api_v1, const Middleware& mw, model::Services& s, config::Config& cfg) {
  (void)s, (void)cfg;
  http::HandlersChain chain{mw.InternalOnly};
  for (auto& h : mw.Route({shared::AuthorizeRequest})) chain.push_back(std::move(h));
  api_v1.POST("/uploader/auth", std::move(chain));
}

}  // namespace local_tarvocloud::handler::rest
