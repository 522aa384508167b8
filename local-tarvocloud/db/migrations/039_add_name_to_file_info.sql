-- +migrate Up
ALTER TABLE file_info ADD COLUMN mime_type varchar(32) NOT NULL DEFAULT 'application/octet-stream';
ALTER TABLE file_info ADD COLUMN original_name varchar(256) NOT NULL DEFAULT 'file';
UPDATE file_info f SET original_name = m.original_name, mime_type = m.mime_type
FROM mm_export_file m WHERE m.file_info_id = f.id;
ALTER TABLE mm_export_file DROP COLUMN original_name;
ALTER TABLE mm_export_file DROP COLUMN mime_type;

-- +migrate Down
ALTER TABLE mm_export_file ADD COLUMN mime_type text NOT NULL DEFAULT '';
ALTER TABLE mm_export_file ADD COLUMN original_name text NOT NULL DEFAULT '';
ALTER TABLE file_info DROP COLUMN original_name;
ALTER TABLE file_info DROP COLUMN mime_type;
