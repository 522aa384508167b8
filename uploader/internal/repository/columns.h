#pragma once
// The column lists the repository selects, in the order of the records' field tables, and those
// its inserts write by position: a field added to a record without its column here fails the
// repository's tests, and the set-up's tables hold exactly the records' columns.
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

// What the inserts write, in the order of their values; the id is the table's and a new row is
// never deleted.
inline constexpr std::string_view kFileInsert =
    "created_at, updated_at, key, type, parent_entity_type, parent_entity_id, mime_type, original_name, size, state, "
    "multipart_write_id, thumbnail_id, download_link, preview_link, share_link, expire_time";
inline constexpr std::string_view kPartInsert =
    "created_at, updated_at, file_id, part_number, info, size, parent_entity_type, parent_entity_id";
inline constexpr std::string_view kThumbInsert = "created_at, updated_at, key, file_id, mime_type, size";
inline constexpr std::string_view kQuotaInsert =
    "created_at, updated_at, entity_type, entity_id, daily_started, daily_used, monthly_started, monthly_used";

}  // namespace uploader::internal::repository::columns
