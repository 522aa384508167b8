-- +migrate Up
ALTER TABLE domain ADD COLUMN event_limit integer NULL DEFAULT 10000;

-- +migrate Down
ALTER TABLE domain DROP COLUMN event_limit;
