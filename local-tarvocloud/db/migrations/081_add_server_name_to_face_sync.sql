-- +migrate Up
ALTER TABLE tvn_sync_faces ADD COLUMN server_name varchar(64) NULL;

-- +migrate Down
ALTER TABLE tvn_sync_faces DROP COLUMN server_name;
