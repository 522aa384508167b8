#pragma once
// The rows the mirror's store writes, as unnest() of parallel arrays named after the table's
// columns, and the columns it reads cameras by. The store's tests check them against the
// migrated tables: a column added to a table and not here fails them.
#include <string_view>

namespace local_tarvocloud::configsync::service::clients::columns {

// Every column of "cf_cameras", in the order the camera reader scans them.
inline constexpr std::string_view kCameraRows =
    "unnest($1::uuid[], $2::text[], $3::text[], $4::bigint[], $5::text[], $6::text[], $7::text[], $8::text[], "
    "$9::jsonb[], $10::float8[], $11::float8[], $12::float8[], $13::text[], $14::text[], $15::text[], $16::text[], "
    "$17::timestamptz[], $18::timestamptz[], $19::timestamptz[]) AS x(id, vms_uid, node_name, domain_id, "
    "access_point, display_id, display_name, comment, group_ids, geo_latitude, geo_longitude, geo_azimuth, model, "
    "vendor, version, ip_address, created, updated, history_time)";
inline constexpr std::string_view kCameraSelect =
    "SELECT id::text, COALESCE(vms_uid, ''), COALESCE(node_name, ''), domain_id, access_point, display_id, "
    "COALESCE(display_name, ''), COALESCE(comment, ''), group_ids::text, COALESCE(geo_latitude, 0), "
    "COALESCE(geo_longitude, 0), COALESCE(geo_azimuth, 0), model, vendor, COALESCE(version, ''), "
    "COALESCE(ip_address, ''), created, updated, history_time FROM cf_cameras ";
// Every column of "cf_groups".
inline constexpr std::string_view kGroupRows =
    "unnest($1::uuid[], $2::bigint[], $3::text[], $4::text[], $5::text[], $6::text[], $7::jsonb[], "
    "$8::timestamptz[], $9::timestamptz[]) AS x(id, domain_id, group_id, name, description, parent, groups, created, "
    "updated)";
// Every column of "cf_archives" and "cf_detectors" but "history_time", which only retiring sets.
inline constexpr std::string_view kArchiveRows =
    "unnest($1::uuid[], $2::bigint[], $3::text[], $4::text[], $5::text[], $6::bigint[], $7::timestamptz[], "
    "$8::timestamptz[]) AS x(id, domain_id, display_id, vms_uid, node_name, size, created, updated)";
inline constexpr std::string_view kDetectorRows =
    "unnest($1::uuid[], $2::bigint[], $3::text[], $4::text[], $5::text[], $6::text[], $7::timestamptz[], "
    "$8::timestamptz[]) AS x(id, domain_id, vms_uid, node_name, type, detector_type, created, updated)";

}  // namespace local_tarvocloud::configsync::service::clients::columns
