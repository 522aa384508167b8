-- +migrate Up
ALTER TABLE mm_export_file DROP COLUMN expiration_time;

-- +migrate Down
ALTER TABLE mm_export_file ADD COLUMN expiration_time timestamptz NOT NULL DEFAULT now();
