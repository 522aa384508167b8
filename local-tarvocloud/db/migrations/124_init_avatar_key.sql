-- +migrate Up
ALTER TABLE users ADD COLUMN avatar_key varchar(32) NULL;

-- +migrate Down
ALTER TABLE users DROP COLUMN avatar_key;
