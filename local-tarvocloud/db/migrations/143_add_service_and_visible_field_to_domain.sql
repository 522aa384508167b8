-- +migrate Up
ALTER TABLE domain ADD COLUMN is_service boolean NOT NULL DEFAULT false;
ALTER TABLE domain ADD COLUMN is_visible boolean NOT NULL DEFAULT true;

-- +migrate Down
ALTER TABLE domain DROP COLUMN is_visible;
ALTER TABLE domain DROP COLUMN is_service;
