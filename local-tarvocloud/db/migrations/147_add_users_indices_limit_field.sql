-- +migrate Up
ALTER TABLE users ADD COLUMN indices_limit bigint NULL DEFAULT 0;

-- +migrate Down
ALTER TABLE users DROP COLUMN indices_limit;
