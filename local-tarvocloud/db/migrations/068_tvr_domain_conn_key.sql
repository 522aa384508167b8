-- +migrate Up
ALTER TABLE domain ADD COLUMN tvr_conn_key varchar(32) NULL UNIQUE;

-- +migrate Down
ALTER TABLE domain DROP COLUMN tvr_conn_key;
