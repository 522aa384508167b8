-- +migrate Up
ALTER TABLE mm_export_file ADD COLUMN thumbnail_id bigint NULL REFERENCES file_info (id);

-- +migrate Down
ALTER TABLE mm_export_file DROP COLUMN thumbnail_id;
