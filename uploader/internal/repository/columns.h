#pragma once
// The column lists the repository selects, in the order of the records' field tables: a
// field added to a record without its column here fails the repository's tests.
#include <string_view>

namespace uploader::internal::repository::columns {

inline constexpr std::string_view kFileCols =
    "id, created_at, updated_at, deleted_at, key, type, parent_entity_type, parent_entity_id, mime_type, "
    "original_name, size, state, multipart_write_id, thumbnail_id, download_link, preview_link, share_link, "
    "expire_time";
inline constexpr std::string_view kPartCols =
    "id, created_at, updated_at, deleted_at, file_id, part_number, info, size, parent_entity_type, parent_entity_id";
inline constexpr std::string_view kThumbCols = "id, created_at, updated_at, deleted_at, key, file_id, mime_type, size";
inline constexpr std::string_view kQuotaCols =
    "id, created_at, updated_at, deleted_at, entity_type, entity_id, daily_started, daily_used, monthly_started, "
    "monthly_used";

}  // namespace uploader::internal::repository::columns
