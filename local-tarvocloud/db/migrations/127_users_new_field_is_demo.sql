-- +migrate Up
ALTER TABLE users ADD COLUMN is_demo boolean NULL;

-- +migrate Down
ALTER TABLE users DROP COLUMN is_demo;
