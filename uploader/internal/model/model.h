/*
 * Describes each table row as a plain struct plus a static fields() list that ties a name and a
 * member to a column. Code that reads or writes rows can walk that list instead of naming members
 * by hand, so a new column needs both a member and an entry. Files, parts and thumbnails are
 * linked by numeric ids, while quotas are found by entity type and id. The structs check nothing
 * themselves; their rules are kept by the code that fills them.
 */
#pragma once
// The rows of the upload service's tables, and its view of the cloud's "file_info".
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/core.h"
#include "platform/dyn/fields.h"

namespace uploader::internal::model {

// The numbers are what File::state holds in stored rows, so renumbering them would change the
// meaning of existing records. A commit takes a file from 2 to 3, and a part sent after that is
// refused with 409.
enum class FileState : int32_t { kPartial = 2, kComplete = 3 };

// One part of a multipart upload, belonging to the File whose id is file_id. Sending the same
// part_number again replaces the earlier part rather than adding to it.
struct FilePart {
  uint32_t id = 0;
  core::Time created_at, updated_at;
  std::optional<core::Time> deleted_at;
  uint32_t file_id = 0;
  int32_t part_number = 0;
  std::string info;  // the store's ETag of the part
  // Also the amount to give back when the part was charged on its own, so it must match what was
  // charged.
  int64_t size = 0;
  // The entity this part was charged to, when it was charged on its own (the parts of an
  // upload without a declared size); empty when the file's own charge covers it.
  std::string parent_entity_type;
  // Type and id together name the entity to refund. If part 3 of 4 bytes is charged to "c" and
  // then sent again by "d", "c" goes back to 0 and "d" stands at 4, which works only because the
  // part remembers its payer.
  std::string parent_entity_id;

  static constexpr auto fields() {
    return std::make_tuple(
        dyn::F("ID", &FilePart::id, dyn::kNone, "id"),
        dyn::F("CreatedAt", &FilePart::created_at, dyn::kNone, "created_at"),
        dyn::F("UpdatedAt", &FilePart::updated_at, dyn::kNone, "updated_at"),
        dyn::F("DeletedAt", &FilePart::deleted_at, dyn::kNone, "deleted_at"),
        dyn::F("file_id", &FilePart::file_id, dyn::kNone, "file_id"),
        dyn::F("part_number", &FilePart::part_number, dyn::kNone, "part_number"),
        dyn::F("info", &FilePart::info, dyn::kNone, "info"), dyn::F("size", &FilePart::size, dyn::kNone, "size"),
        dyn::F("parent_entity_type", &FilePart::parent_entity_type, dyn::kNone, "parent_entity_type"),
        dyn::F("parent_entity_id", &FilePart::parent_entity_id, dyn::kNone, "parent_entity_id"));
  }
};

// An uploaded file, partial or complete. Its numeric id is what thumbnails and parts refer to,
// while clients and the object store use key.
struct File {
  uint32_t id = 0;
  core::Time created_at, updated_at;
  std::optional<core::Time> deleted_at;
  std::string key;
  std::string type;
  std::string parent_entity_type;
  std::string parent_entity_id;
  std::string mime_type;
  std::string original_name;
  // For an upload begun without a declared size, the commit sets the sum of the current parts:
  // parts of 5242880, 5242887 and 4 bytes give 10485771, with a replaced part counted once.
  int64_t size = 0;
  // Holds a FileState as a plain number. The default 0 is neither partial nor complete, so whoever
  // creates the record has to set it.
  int32_t state = 0;
  std::string multipart_write_id;
  // 0 means no thumbnail yet. A complete image may stay that way until its thumbnail is first
  // asked for.
  uint32_t thumbnail_id = 0;
  std::string download_link, preview_link, share_link;
  // Empty means the file does not expire. A commit clears the partial expiry of an ordinary file,
  // while an "mmexport" file gets a new one counted from the commit.
  std::optional<core::Time> expire_time;
  std::vector<FilePart> parts;  // not a column; filled where an operation says so

  // Parts is the one entry without a column name, because its elements are rows of their own. Give
  // every other new member a column name, or it cannot be matched to its column.
  static constexpr auto fields() {
    return std::make_tuple(
        dyn::F("ID", &File::id, dyn::kNone, "id"), dyn::F("CreatedAt", &File::created_at, dyn::kNone, "created_at"),
        dyn::F("UpdatedAt", &File::updated_at, dyn::kNone, "updated_at"),
        dyn::F("DeletedAt", &File::deleted_at, dyn::kNone, "deleted_at"), dyn::F("key", &File::key, dyn::kNone, "key"),
        dyn::F("type", &File::type, dyn::kNone, "type"),
        dyn::F("parent_entity_type", &File::parent_entity_type, dyn::kNone, "parent_entity_type"),
        dyn::F("parent_entity_id", &File::parent_entity_id, dyn::kNone, "parent_entity_id"),
        dyn::F("mime_type", &File::mime_type, dyn::kNone, "mime_type"),
        dyn::F("original_name", &File::original_name, dyn::kNone, "original_name"),
        dyn::F("size", &File::size, dyn::kNone, "size"), dyn::F("state", &File::state, dyn::kNone, "state"),
        dyn::F("multipart_write_id", &File::multipart_write_id, dyn::kNone, "multipart_write_id"),
        dyn::F("thumbnail_id", &File::thumbnail_id, dyn::kNone, "thumbnail_id"),
        dyn::F("download_link", &File::download_link, dyn::kNone, "download_link"),
        dyn::F("preview_link", &File::preview_link, dyn::kNone, "preview_link"),
        dyn::F("share_link", &File::share_link, dyn::kNone, "share_link"),
        dyn::F("expire_time", &File::expire_time, dyn::kNone, "expire_time"),
        dyn::F("Parts", &File::parts, dyn::kNone));
  }
};

// A thumbnail is an object of its own in the store, under its own key, so deleting a file has to
// remove this object as well. A file keeps one thumbnail even when two instances make it at the
// same time.
struct Thumbnail {
  uint32_t id = 0;
  core::Time created_at, updated_at;
  // Set on deletion while the row itself stays, so a query for live thumbnails has to ask for
  // deleted_at IS NULL.
  std::optional<core::Time> deleted_at;
  std::string key;
  uint32_t file_id = 0;
  // The type of the thumbnail, not of its source: an image/bmp photo is served with an image/jpeg
  // thumbnail.
  std::string mime_type;
  int64_t size = 0;

  static constexpr auto fields() {
    return std::make_tuple(dyn::F("ID", &Thumbnail::id, dyn::kNone, "id"),
                           dyn::F("CreatedAt", &Thumbnail::created_at, dyn::kNone, "created_at"),
                           dyn::F("UpdatedAt", &Thumbnail::updated_at, dyn::kNone, "updated_at"),
                           dyn::F("DeletedAt", &Thumbnail::deleted_at, dyn::kNone, "deleted_at"),
                           dyn::F("key", &Thumbnail::key, dyn::kNone, "key"),
                           dyn::F("file_id", &Thumbnail::file_id, dyn::kNone, "file_id"),
                           dyn::F("mime_type", &Thumbnail::mime_type, dyn::kNone, "mime_type"),
                           dyn::F("size", &Thumbnail::size, dyn::kNone, "size"));
  }
};

// A counter row, an allowance or a charge (see the repository).
struct Quota {
  uint32_t id = 0;
  core::Time created_at, updated_at;
  std::optional<core::Time> deleted_at;
  std::string entity_type;
  std::string entity_id;
  core::Time daily_started;
  // In a counter row this is the bytes used; in an allowance it is the most that may be used. With
  // an allowance of INT64_MAX and 10 used, a request for INT64_MAX - 5 must be refused, yet adding
  // it to 10 would overflow, so compare it with what is left, INT64_MAX - 10.
  int64_t daily_used = 0;
  core::Time monthly_started;
  int64_t monthly_used = 0;

  static constexpr auto fields() {
    return std::make_tuple(dyn::F("ID", &Quota::id, dyn::kNone, "id"),
                           dyn::F("CreatedAt", &Quota::created_at, dyn::kNone, "created_at"),
                           dyn::F("UpdatedAt", &Quota::updated_at, dyn::kNone, "updated_at"),
                           dyn::F("DeletedAt", &Quota::deleted_at, dyn::kNone, "deleted_at"),
                           dyn::F("entity_type", &Quota::entity_type, dyn::kNone, "entity_type"),
                           dyn::F("entity_id", &Quota::entity_id, dyn::kNone, "entity_id"),
                           dyn::F("daily_started", &Quota::daily_started, dyn::kNone, "daily_started"),
                           dyn::F("daily_used", &Quota::daily_used, dyn::kNone, "daily_used"),
                           dyn::F("monthly_started", &Quota::monthly_started, dyn::kNone, "monthly_started"),
                           dyn::F("monthly_used", &Quota::monthly_used, dyn::kNone, "monthly_used"));
  }
};

// The service's view of a row of the cloud's table "file_info". The cloud's table has no
// creation time and no links: read from it, those stay empty, and they are never written there.
struct FileInfo {
  static constexpr std::string_view kTable = "file_info";
  int64_t id = 0;
  std::string key;
  // Optional members keep an absent value apart from a real 0 or empty string.
  std::optional<int64_t> create_user_id;
  std::optional<int64_t> domain_id;
  std::optional<int64_t> owner_id;
  int64_t size = 0;
  std::optional<core::Time> history_time;
  std::optional<int64_t> history_user_id;
  std::optional<std::string> history_reason;
  std::optional<std::string> salt;
  std::string mime_type;
  std::string original_name;
  int64_t part_index = 0;
  bool ready = false;
  std::optional<std::string> data_state;
  std::optional<core::Time> creation_time;
  std::string preview_link, share_link;

  // CreationTime, PreviewLink and ShareLink carry column names here although the cloud's table
  // lacks them, so a statement for that table must leave them out of this list.
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("ID", &FileInfo::id, dyn::kNone, "id"),
                           dyn::F("Key", &FileInfo::key, dyn::kNone, "key"),
                           dyn::F("CreateUserID", &FileInfo::create_user_id, dyn::kNone, "create_user_id"),
                           dyn::F("DomainID", &FileInfo::domain_id, dyn::kNone, "domain_id"),
                           dyn::F("OwnerID", &FileInfo::owner_id, dyn::kNone, "owner_id"),
                           dyn::F("Size", &FileInfo::size, dyn::kNone, "size"),
                           dyn::F("HistoryTime", &FileInfo::history_time, dyn::kNone, "history_time"),
                           dyn::F("HistoryUserID", &FileInfo::history_user_id, dyn::kNone, "history_user_id"),
                           dyn::F("HistoryReason", &FileInfo::history_reason, dyn::kNone, "history_reason"),
                           dyn::F("Salt", &FileInfo::salt, dyn::kNone, "salt"),
                           dyn::F("MimeType", &FileInfo::mime_type, dyn::kNone, "mime_type"),
                           dyn::F("OriginalName", &FileInfo::original_name, dyn::kNone, "original_name"),
                           dyn::F("PartIndex", &FileInfo::part_index, dyn::kNone, "part_index"),
                           dyn::F("Ready", &FileInfo::ready, dyn::kNone, "ready"),
                           dyn::F("DataState", &FileInfo::data_state, dyn::kNone, "data_state"),
                           dyn::F("CreationTime", &FileInfo::creation_time, dyn::kNone, "creation_time"),
                           dyn::F("PreviewLink", &FileInfo::preview_link, dyn::kNone, "preview_link"),
                           dyn::F("ShareLink", &FileInfo::share_link, dyn::kNone, "share_link"));
  }
};

}  // namespace uploader::internal::model
