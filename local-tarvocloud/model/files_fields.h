#pragma once
// The field tables of files.h, for the sources that encode, decode or scan its records.
//
// Field tables are constant and read by any thread at once; nothing here looks a record up.
#include <tuple>

#include "local-tarvocloud/model/file_time_fields.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/model/more_fields.h"
#include "local-tarvocloud/model/records_fields.h"
#include "local-tarvocloud/model/sync_fields.h"
#include "platform/dyn/fields.h"

namespace local_tarvocloud::model {

constexpr auto FieldTable(const FileInfo*) {
  using I = FileInfo;
  return std::make_tuple(
      F("", &I::ID, kNoJSON, "id"), F("", &I::Key, kNoJSON, "key"), F("createTime", &I::CreationTime, 0, "create_time"),
      F("createUserId", &I::CreateUserID, kOmitEmpty, "create_user_id"), F("domainId", &I::DomainID, 0, "domain_id"),
      F("ownerID", &I::OwnerID, 0, "owner_id"), F("size", &I::Size, 0, "size"),
      F("", &I::HistoryTime, kNoJSON, "history_time"), F("", &I::HistoryUserID, kNoJSON, "history_user_id"),
      F("", &I::HistoryReason, kNoJSON, "history_reason"), F("", &I::Salt, kNoJSON, "salt"),
      F("mimeType", &I::MimeType, 0, "mime_type"), F("name", &I::OriginalName, 0, "original_name"),
      F("previewLink", &I::PreviewLink, kOmitEmpty), F("downloadLink", &I::ShareLink, kOmitEmpty),
      F("", &I::PartIndex, kNoJSON, "part_index"), F("", &I::Ready, kNoJSON, "ready"),
      F("", &I::DataState, kNoJSON, "data_state"));
}

constexpr auto FieldTable(const File*) {
  return std::make_tuple(F("", &File::FileInfoID, kNoJSON, "file_info_id"),
                         F("", &File::FileInfo, kInline, "file_info"));
}

constexpr auto FieldTable(const FaceDescription*) {
  using D = FaceDescription;
  return std::make_tuple(
      F("id", &D::ID, 0, "id"), F("faceListId", &D::FaceListID, 0, "face_list_id"),
      F("faceListVmsId", &D::FaceListVmsID, 0, "face_list_vms_id"), F("", &D::ChangeTime, kNoJSON, "change_time"),
      F("name", &D::Name, 0, "name"), F("comment", &D::Comment, 0, "comment"),
      F("additionalComment", &D::AdditionalComment, 0, "additional_comment"), F("age", &D::Age, 0, "age"),
      F("gender", &D::Gender, 0, "gender"), F("title", &D::Title, 0, "title"), F("surname", &D::Surname, 0, "surname"),
      F("department", &D::Department, 0, "department"), F("meta", &D::Meta, 0, "meta"),
      F("vms_id", &D::VmsID, 0, "vms_id"), F("", &D::File, kInline));
}

constexpr auto FieldTable(const MmExportFile*) {
  using M = MmExportFile;
  return std::make_tuple(F("id", &M::ID, 0, "id"), F("reason", &M::Reason, 0, "reason"),
                         F("recordingStart", &M::RecordingStart, kOmitEmpty, "recording_start"),
                         F("recordingEnd", &M::RecordingEnd, kOmitEmpty, "recording_end"), F("", &M::File, kInline));
}

constexpr auto FieldTable(const MmExportFilePage*) { return std::make_tuple(F("Files", &MmExportFilePage::Files)); }

constexpr auto FieldTable(const FaceMetaParams*) {
  using P = FaceMetaParams;
  return std::make_tuple(F("name", &P::Name), F("surname", &P::Surname, kOmitEmpty), F("comment", &P::Comment),
                         F("additionalComment", &P::AdditionalComment, kOmitEmpty), F("age", &P::Age, kOmitEmpty),
                         F("gender", &P::Gender, kOmitEmpty), F("department", &P::Department, kOmitEmpty),
                         F("title", &P::Title, kOmitEmpty));
}

constexpr auto FieldTable(const BackupMetadata*) {
  using B = BackupMetadata;
  return std::make_tuple(F("local", &B::LocalConfiguration, 0, "local"),
                         F("shared", &B::SharedConfiguration, 0, "shared"), F("tickets", &B::Tickets, 0, "tickets"));
}

constexpr auto FieldTable(const BackupDescription*) {
  using B = BackupDescription;
  return std::make_tuple(F("id", &B::ID, 0, "id"), F("fileInfoId", &B::FileInfoID, 0, "file_info_id"),
                         F("", &B::ChangeTime, kNoJSON, "change_time"), F("", &B::BackupMetadata, kInline),
                         F("", &B::FileInfo, kInline, "file_info"));
}

constexpr auto FieldTable(const BackupDescriptionPage*) {
  return std::make_tuple(F("Backups", &BackupDescriptionPage::Backups));
}

constexpr auto FieldTable(const BackupCommand*) {
  using B = BackupCommand;
  return std::make_tuple(F("id", &B::ID, 0, "id"), F("nodeId", &B::NodeID, 0, "node_id"),
                         F("command", &B::Command, 0, "command"), F("status", &B::Status, kOmitEmpty, "status"),
                         F("backupFileId", &B::BackupFileIDToRestore, kOmitEmpty, "backup_file_id"),
                         F("local", &B::LocalConfiguration, 0, "local"),
                         F("shared", &B::SharedConfiguration, 0, "shared"), F("tickets", &B::Tickets, 0, "tickets"),
                         F("change_time", &B::ChangeTime, 0, "change_time"));
}

constexpr auto FieldTable(const BackupCommandStatus*) {
  using B = BackupCommandStatus;
  return std::make_tuple(F("nodeName", &B::NodeName), F("command", &B::Command), F("status", &B::Status, kOmitEmpty),
                         F("backupFileId", &B::BackupFileIDToRestore, kOmitEmpty), F("local", &B::LocalConfiguration),
                         F("shared", &B::SharedConfiguration), F("tickets", &B::Tickets));
}

constexpr auto FieldTable(const DomainSynchronizationStatus*) {
  using S = DomainSynchronizationStatus;
  return std::make_tuple(F("security", &S::Security), F("backup", &S::Backup),
                         F("nodes", &S::DomainNodeStatus, kOmitEmpty), F("arm", &S::Arm));
}

}  // namespace local_tarvocloud::model
