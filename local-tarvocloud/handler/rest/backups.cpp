// Configuration backups of the on-site servers for a domain's administrators: upload an
// archive, list and delete the stored ones, and order a node to make or restore one.
#include "local-tarvocloud/handler/rest/reply.h"
#include "local-tarvocloud/handler/rest/routes.h"
#include "local-tarvocloud/handler/shared/shared.h"
#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/service/helper/bind.h"
#include "local-tarvocloud/util/config/config.h"
#include "local-tarvocloud/util/errors.h"
#include "local-tarvocloud/util/params.h"
#include "platform/http/engine.h"

namespace local_tarvocloud::handler::rest {

namespace {

using service::helper::Bind;

inline constexpr std::string_view kBackupMimeType = "application/tar";

// A stored backup as the client sees it: the backup's own keys, then its file record's.
struct PresentedBackup {
  int64_t ID = 0, FileInfoID = 0;
  bool Local = false, Shared = false, Tickets = false;
  core::Time CreateTime;
  std::optional<int64_t> CreateUserID;
  std::optional<int64_t> DomainID;
  int64_t OwnerID = 0, Size = 0;
  std::string MimeType, Name;
  static constexpr auto fields() {
    using B = PresentedBackup;
    return std::make_tuple(dyn::F("id", &B::ID), dyn::F("fileInfoId", &B::FileInfoID), dyn::F("local", &B::Local),
                           dyn::F("shared", &B::Shared), dyn::F("tickets", &B::Tickets),
                           dyn::F("createTime", &B::CreateTime), dyn::F("createUserId", &B::CreateUserID),
                           dyn::F("domainId", &B::DomainID), dyn::F("ownerID", &B::OwnerID), dyn::F("size", &B::Size),
                           dyn::F("mimeType", &B::MimeType), dyn::F("name", &B::Name));
  }
};

PresentedBackup Present(const model::BackupDescription& b) {
  const model::FileInfo& f = b.FileInfo;
  return {b.ID,
          b.FileInfoID,
          b.BackupMetadata.LocalConfiguration,
          b.BackupMetadata.SharedConfiguration,
          b.BackupMetadata.Tickets,
          f.CreationTime,
          f.CreateUserID,
          f.DomainID,
          f.OwnerID,
          f.Size,
          f.MimeType,
          f.OriginalName};
}

struct BackupsPage {
  long long Count = 0;
  int64_t Total = 0;
  std::optional<std::vector<PresentedBackup>> Backups;  // null for none
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("Count", &BackupsPage::Count), dyn::F("Total", &BackupsPage::Total),
                           dyn::F("Backups", &BackupsPage::Backups));
  }
};

struct PresentedCommand {
  int64_t ID = 0, NodeID = 0;
  std::string Command, Status;
  std::optional<int64_t> BackupFileID;  // null for a backup
  bool Local = false, Shared = false, Tickets = false;
  core::Time ChangeTime;
  static constexpr auto fields() {
    using P = PresentedCommand;
    return std::make_tuple(dyn::F("id", &P::ID), dyn::F("nodeId", &P::NodeID), dyn::F("command", &P::Command),
                           dyn::F("status", &P::Status, dyn::kOmitEmpty), dyn::F("backupFileId", &P::BackupFileID),
                           dyn::F("local", &P::Local), dyn::F("shared", &P::Shared), dyn::F("tickets", &P::Tickets),
                           dyn::F("change_time", &P::ChangeTime));
  }
};

PresentedCommand Present(const model::BackupCommand& b) {
  return {
      b.ID,      b.NodeID,    b.Command, b.Status, b.BackupFileIDToRestore, b.LocalConfiguration, b.SharedConfiguration,
      b.Tickets, b.ChangeTime};
}

struct CreateBackupCommandParamsBody {
  std::string Command;
  int64_t BackupFileID = 0;
  bool Local = false, Shared = false, Tickets = false;
  core::Error ValidateBinding() const {
    if (Command != "backup" && Command != "restore")
      return util::AsError(
          util::NewValidationError("command", "unsupported command", core::Errorf("unsupported value %s", Command)));
    return nullptr;
  }
  static constexpr auto fields() {
    using B = CreateBackupCommandParamsBody;
    return std::make_tuple(dyn::F("command", &B::Command, dyn::kNone, {}, "command"),
                           dyn::F("backupFileId", &B::BackupFileID, dyn::kNone, {}, "backupFileId"),
                           dyn::F("local", &B::Local, dyn::kNone, {}, "local"),
                           dyn::F("shared", &B::Shared, dyn::kNone, {}, "shared"),
                           dyn::F("tickets", &B::Tickets, dyn::kNone, {}, "tickets"));
  }
};

// A parameter failure: the parameter's name, a point and the reader's own text.
core::Error ParamError(std::string_view name, const core::Error& err) {
  if (util::AsAppError(err) && util::AsAppError(err)->HTTPStatus != 400) return err;
  return util::AsError(util::NewValidationError(name, "request parameter is not valid", err));
}

void ReplyOK(TVCContext& c) { c.JSONResponseOk(shared::NewOkResponse()); }

void UploadBackupFile(TVCContext& c) {
  const model::Domain& d = c.GetDomainFromContext();
  auto data = ReadRawBody(c, c.Services().Config().App().MaxUploadBodySize);
  if (!data.ok()) {
    if (IsBodyTooLarge(data.error())) return c.ResponseJSONError(data.error());
    return c.ResponseJSONError(util::AsError(util::NewValidationError("body", "body is not read", data.error())));
  }
  http::Context& ec = *c.Engine();
  auto type = util::GetHeaderStringEnsure(ec, "Content-Type");
  if (!type.ok()) return c.ResponseJSONError(ParamError("Content-Type", type.error()));
  if (*type != kBackupMimeType)
    return c.ResponseJSONError(AppError("unsupported mime-type", "unsupported mime-type", 400));
  auto name = util::GetPostParamStringEnsure(ec, "name");
  if (!name.ok()) return c.ResponseJSONError(ParamError("name", name.error()));
  model::BackupMetadata meta;
  for (auto [key, flag] : {std::pair<const char*, bool*>{"local", &meta.LocalConfiguration},
                           {"shared", &meta.SharedConfiguration},
                           {"tickets", &meta.Tickets}}) {
    auto v = util::GetPostParamBoolEnsure(ec, key);
    if (!v.ok()) return c.ResponseJSONError(ParamError(key, v.error()));
    *flag = *v;
  }
  if (!meta.LocalConfiguration && !meta.SharedConfiguration && !meta.Tickets)
    return c.ResponseJSONError(AppError("empty backup", "empty backup", 400));
  model::BackupDescription b;
  b.BackupMetadata = meta;
  b.FileInfo.CreationTime = core::Now();
  b.FileInfo.DomainID = d.ID;
  b.FileInfo.OwnerID = d.UserID.value_or(0);
  b.FileInfo.Size = static_cast<int64_t>(data->size());
  b.FileInfo.MimeType = *type;
  b.FileInfo.OriginalName = *name;
  // The service stores the archive first and undoes it when its transaction fails.
  if (auto err = c.Services().BackupService()->UploadBackup(c, b, *data)) return c.ResponseJSONError(err);
  ReplyOK(c);
}

void ListBackupFiles(TVCContext& c) {
  util::ListPageParamsImpl page = ReadPage(c);
  model::BackupDescriptionPage found;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    found = TC_TRY(c.Services().BackupService()->ListBackups(c, c.GetDomainFromContext(), page));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  BackupsPage out{found.Count, found.Total, std::nullopt};
  if (!found.Backups.empty()) {
    out.Backups.emplace();
    for (const auto& b : found.Backups) out.Backups->push_back(Present(b));
  }
  c.JSONResponseOk(Typed(200, std::move(out)));
}

void DeleteBackupFile(TVCContext& c) {
  auto id = PathInt(c, "backupId");
  if (!id.ok()) return c.ResponseJSONError(id.error());
  core::Error err = DoInTx(
      c, [&]() -> core::Error { return c.Services().BackupService()->DeleteBackup(c, c.GetDomainFromContext(), *id); });
  if (err) return c.ResponseJSONError(err);
  ReplyOK(c);
}

void ListBackupCommands(TVCContext& c) {
  std::vector<model::BackupCommand> found;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    found = TC_TRY(c.Services().BackupService()->ListLastBackupCommands(c, c.GetDomainFromContext()));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  std::vector<PresentedCommand> out;
  for (const auto& b : found) out.push_back(Present(b));
  c.JSONResponseOk(Typed(200, std::move(out)));
}

void GetBackupCommandsByNode(TVCContext& c) {
  std::optional<model::BackupCommand> found;
  core::Error err = DoInTx(c, [&]() -> core::Error {
    found = TC_TRY(c.Services().BackupService()->GetLastBackupCommandOnNode(c, c.GetNodeFromContext()));
    return nullptr;
  });
  if (err) return c.ResponseJSONError(err);
  std::optional<PresentedCommand> out;
  if (found) out = Present(*found);
  c.JSONResponseOk(Typed(200, std::move(out)));
}

void CreateBackupCommand(TVCContext& c) {
  CreateBackupCommandParamsBody body;
  if (auto err = Bind(c, body)) return c.ResponseJSONError(BindError(err));
  model::BackupMetadata meta{body.Local, body.Shared, body.Tickets};
  const model::DomainNode& n = c.GetNodeFromContext();
  core::Error err = DoInTx(c, [&]() -> core::Error {
    auto* backups = c.Services().BackupService().get();
    if (body.Command == "backup") return backups->MakeBackup(c, n, meta);
    return backups->RestoreBackup(c, n, c.GetDomainFromContext(), body.BackupFileID, meta);
  });
  if (err) return c.ResponseJSONError(err);
  ReplyOK(c);
}

void CancelBackupCommand(TVCContext& c) {
  auto id = PathInt(c, "commandId");
  if (!id.ok()) return c.ResponseJSONError(id.error());
  core::Error err = DoInTx(
      c, [&]() -> core::Error { return c.Services().BackupService()->CancelCommand(c, c.GetNodeFromContext(), *id); });
  if (err) return c.ResponseJSONError(err);
  ReplyOK(c);
}

}  // namespace

void addBackupRoutes(http::RouterGroup& g, const Middleware& mw, model::Services&, config::Config& cfg) {
  if (cfg.App().VSAASMode) return;
  g.POST("/domains/:domainId/backups/files", mw.RawUser({mw.CheckUserAdminOfDomainInPath, UploadBackupFile}));
  g.GET("/domains/:domainId/backups/files", mw.User({mw.CheckUserAdminOfDomainInPath, ListBackupFiles}));
  g.DELETE("/domains/:domainId/backups/files/:backupId", mw.User({mw.CheckUserAdminOfDomainInPath, DeleteBackupFile}));
  g.GET("/domains/:domainId/backups/commands", mw.User({mw.CheckUserAdminOfDomainInPath, ListBackupCommands}));
  g.GET("/nodes/:nodeId/backups/command", mw.User({mw.CheckUserAdminOfDomainNodeInPath, GetBackupCommandsByNode}));
  g.POST("/nodes/:nodeId/backups/commands", mw.User({mw.CheckUserAdminOfDomainNodeInPath, CreateBackupCommand}));
  g.DELETE("/nodes/:nodeId/backups/commands/:commandId",
           mw.User({mw.CheckUserAdminOfDomainNodeInPath, CancelBackupCommand}));
}

}  // namespace local_tarvocloud::handler::rest
