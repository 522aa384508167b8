-- +migrate Up
-- Existing faces get empty texts; new ones must give both.
ALTER TABLE face ADD COLUMN name varchar NOT NULL DEFAULT '';
ALTER TABLE face ALTER COLUMN name DROP DEFAULT;
ALTER TABLE face ADD COLUMN comment text NOT NULL DEFAULT '';
ALTER TABLE face ALTER COLUMN comment DROP DEFAULT;

-- +migrate Down
ALTER TABLE face DROP COLUMN comment;
ALTER TABLE face DROP COLUMN name;
