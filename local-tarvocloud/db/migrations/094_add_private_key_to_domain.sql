-- +migrate Up
ALTER TABLE domain ADD COLUMN private_key text NULL;

-- +migrate Down
ALTER TABLE domain DROP COLUMN private_key;
