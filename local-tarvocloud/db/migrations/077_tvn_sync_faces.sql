-- +migrate Up
CREATE EXTENSION IF NOT EXISTS "uuid-ossp";

CREATE TABLE tvn_sync_faces (
    domain_id bigint NOT NULL PRIMARY KEY REFERENCES domain (id),
    domain_version varchar(32) NOT NULL,
    sync_version varchar(32) NOT NULL
);

-- Existing lists and faces take the defaults: each gets a fresh identifier.
ALTER TABLE face_list ADD COLUMN description varchar(1024) NOT NULL DEFAULT '';
ALTER TABLE face_list ADD COLUMN score double precision NULL DEFAULT 0.5;
ALTER TABLE face_list ADD COLUMN vms_id varchar(64) NOT NULL DEFAULT uuid_generate_v4();
ALTER TABLE face ADD COLUMN vms_id varchar(64) NOT NULL DEFAULT uuid_generate_v4();

-- +migrate Down
ALTER TABLE face DROP COLUMN vms_id;
ALTER TABLE face_list DROP COLUMN vms_id;
ALTER TABLE face_list DROP COLUMN score;
ALTER TABLE face_list DROP COLUMN description;
DROP TABLE tvn_sync_faces;
