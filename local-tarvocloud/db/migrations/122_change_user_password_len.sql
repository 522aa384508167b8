-- +migrate Up
ALTER TABLE users ALTER COLUMN password TYPE varchar(200);

-- +migrate Down
ALTER TABLE users ALTER COLUMN password TYPE varchar(100);
