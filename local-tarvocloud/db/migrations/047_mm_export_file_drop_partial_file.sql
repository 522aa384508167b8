-- +migrate Up
ALTER TABLE mm_export_file DROP COLUMN partial_file;

-- +migrate Down
ALTER TABLE mm_export_file ADD COLUMN partial_file boolean NOT NULL DEFAULT false;
