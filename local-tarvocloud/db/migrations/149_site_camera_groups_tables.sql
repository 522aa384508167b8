-- +migrate Up
CREATE TABLE site_camera_groups (
    id bigserial PRIMARY KEY,
    site_id bigint NOT NULL REFERENCES site (id),
    cameras_count integer NOT NULL,
    percent_records_per_day integer NOT NULL
);
CREATE UNIQUE INDEX site_camera_groups_unique_index ON site_camera_groups (id, site_id);

CREATE TABLE site_camera_group_streams (
    id bigserial PRIMARY KEY,
    camera_group_id integer NOT NULL REFERENCES site_camera_groups (id),
    resolution text NOT NULL,
    fps integer NOT NULL,
    codec text NOT NULL,
    bitrate real NOT NULL,
    detectors text[] NULL
);
CREATE UNIQUE INDEX site_camera_group_streams_unique_index ON site_camera_group_streams (id, camera_group_id);

-- +migrate Down
DROP TABLE site_camera_group_streams;
DROP TABLE site_camera_groups;
