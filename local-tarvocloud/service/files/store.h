#pragma once
// The statements on the tables "file_info" (one row an uploaded object; a row is live while it
// has no history time and whole once ready) and "mm_export_file" (exported media, each with
// its file row). Single-row look-ups give no record and no error when nothing matches.
#include <optional>
#include <string>
#include <vector>

#include "local-tarvocloud/model/file_services.h"
#include "local-tarvocloud/model/files.h"

namespace db {
class Queryer;
}

namespace local_tarvocloud::service::files::store {

// The new row's id; every column of FileInfoColumns is written from the record.
core::Result<int64_t> insertFileInfo(db::Queryer& q, const model::FileInfo& f);
// Every column of FileInfoColumns of the row of f.ID.
core::Error updateFileInfo(db::Queryer& q, const model::FileInfo& f);
// Marks the rows deleted now, with the reason.
core::Error markFileInfosDeleted(db::Queryer& q, const std::vector<int64_t>& ids, const std::string& reason);
// The live, ready row.
core::Result<std::optional<model::FileInfo>> findReadyFileInfo(db::Queryer& q, int64_t id);

// The live, ready export of any domain, or of the given one.
core::Result<std::optional<model::MmExportFile>> findExport(db::Queryer& q, int64_t id);
core::Result<std::optional<model::MmExportFile>> findDomainExport(db::Queryer& q, int64_t domain_id, int64_t id);
// The live export, ready or not.
core::Result<std::optional<model::MmExportFile>> findLiveExport(db::Queryer& q, int64_t id);
// The domain's partial upload, locked until the transaction ends.
core::Result<std::optional<model::MmExportFile>> lockPartialExport(db::Queryer& q, int64_t domain_id, int64_t id);
// One more part of part_size bytes in the file row.
core::Error addExportPart(db::Queryer& q, int64_t file_info_id, int64_t part_size);
// The new row's id; the file row is stored already.
core::Result<int64_t> insertExport(db::Queryer& q, const model::MmExportFile& f);
// A page of the domain's live, ready exports, filtered and sorted as asked; a sort key it does
// not know is util::ErrUnknownField.
core::Result<model::MmExportFilePage> listExports(db::Queryer& q, const model::ListFilesParams& p);

}  // namespace local_tarvocloud::service::files::store
