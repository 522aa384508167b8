-- +migrate Up
ALTER TABLE file_info ADD COLUMN part_index bigint NOT NULL DEFAULT 0;
ALTER TABLE file_info ADD COLUMN ready boolean NOT NULL DEFAULT true;
ALTER TABLE file_info DROP COLUMN thumbnail_id;
ALTER TABLE file_info ALTER COLUMN data_state DROP NOT NULL;
DROP TABLE uploaded_part;

-- +migrate Down
ALTER TABLE file_info ADD COLUMN thumbnail_id bigint NULL REFERENCES file_info (id);
ALTER TABLE file_info DROP COLUMN ready;
ALTER TABLE file_info DROP COLUMN part_index;
