-- +migrate Up
ALTER TABLE users ADD COLUMN reports boolean NOT NULL DEFAULT false;

-- +migrate Down
ALTER TABLE users DROP COLUMN reports;
