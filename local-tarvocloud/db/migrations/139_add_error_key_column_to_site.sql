-- +migrate Up
ALTER TABLE site ADD COLUMN error_key varchar(512) NULL;

-- +migrate Down
ALTER TABLE site DROP COLUMN error_key;
