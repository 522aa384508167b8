-- +migrate Up
ALTER TABLE organization ADD COLUMN history_time timestamptz NULL;

-- +migrate Down
ALTER TABLE organization DROP COLUMN history_time;
