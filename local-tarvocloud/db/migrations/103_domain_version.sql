-- +migrate Up
ALTER TABLE domain ADD COLUMN vms_version json NOT NULL DEFAULT '{"product_name":"", "version":"", "revision":""}';

-- +migrate Down
ALTER TABLE domain DROP COLUMN vms_version;
