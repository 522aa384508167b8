-- +migrate Up
ALTER TABLE file_info ADD COLUMN thumbnail_id bigint NULL REFERENCES file_info (id);
UPDATE file_info f SET thumbnail_id = m.thumbnail_id FROM mm_export_file m WHERE m.file_info_id = f.id;
ALTER TABLE mm_export_file DROP COLUMN thumbnail_id;

-- +migrate Down
ALTER TABLE mm_export_file ADD COLUMN thumbnail_id bigint NULL REFERENCES file_info (id);
ALTER TABLE file_info DROP COLUMN thumbnail_id;
