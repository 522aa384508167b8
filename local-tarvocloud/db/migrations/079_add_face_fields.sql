-- +migrate Up
ALTER TABLE face ADD COLUMN meta json NULL;

-- +migrate Down
ALTER TABLE face DROP COLUMN meta;
