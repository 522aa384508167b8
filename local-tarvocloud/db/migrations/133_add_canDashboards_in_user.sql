-- +migrate Up
ALTER TABLE users ADD COLUMN dashboards boolean NOT NULL DEFAULT false;

-- +migrate Down
ALTER TABLE users DROP COLUMN dashboards;
