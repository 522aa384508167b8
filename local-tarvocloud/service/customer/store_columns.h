#pragma once
// The column lists the site store reads and writes by position. The store's tests check them
// against the migrated tables: a column added to a table and not here fails them.
#include <string_view>

namespace local_tarvocloud::service::customer::store::columns {

// Every column of "site", id first, in the order the site reader scans them; the update of a
// whole record writes all but the id in the same order. (A site's camera groups have no
// column, so its rows are not scanned by name.)
inline constexpr std::string_view kSite =
    "id, status, domain_id, archive_depth, name, description, contacts, address, error_key, error_description, "
    "vms_node_name, count_cams_with_face, count_cams_with_tracker, count_cams_with_const_rec, "
    "count_cams_with_emd_detector, count_cams_with_people_counter, count_cams_with_lpr, create_time, history_time, "
    "objects_limit_exceeded_time";
// Every column of "site_camera_groups", id first, in the order the group reader scans them and,
// without the id, the insert writes them.
inline constexpr std::string_view kCameraGroup = "id, site_id, cameras_count, percent_records_per_day";
// Every column of "site_camera_group_streams", id first, in the order the insert writes them
// without the id.
inline constexpr std::string_view kCameraGroupStream =
    "id, camera_group_id, resolution, fps, codec, bitrate, detectors";

}  // namespace local_tarvocloud::service::customer::store::columns
