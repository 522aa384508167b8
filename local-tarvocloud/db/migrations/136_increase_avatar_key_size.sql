-- +migrate Up
ALTER TABLE users ALTER COLUMN avatar_key TYPE varchar(128);

-- +migrate Down
ALTER TABLE users ALTER COLUMN avatar_key TYPE varchar(32);
