-- +migrate Up
-- Each exported file gets a file_info row; the export then points to it.
ALTER TABLE file_info ADD COLUMN mm_export_file_id bigint NULL;
CREATE INDEX file_info__mm_export_file_id_index ON file_info USING hash (mm_export_file_id);

INSERT INTO file_info (key, size, domain_id, create_time, history_time, mm_export_file_id)
SELECT file_name, size, domain_id, create_time, delete_time, id FROM mm_export_file;

ALTER TABLE mm_export_file ADD COLUMN file_info_id bigint NULL;
UPDATE mm_export_file m SET file_info_id = f.id FROM file_info f WHERE f.mm_export_file_id = m.id;
ALTER TABLE mm_export_file ALTER COLUMN file_info_id SET NOT NULL;
ALTER TABLE mm_export_file ADD CONSTRAINT mm_export_file_file_info_id_fkey FOREIGN KEY (file_info_id) REFERENCES file_info (id);
CREATE INDEX mm_export_file__file_info_id_index ON mm_export_file (file_info_id);

DROP INDEX file_info__mm_export_file_id_index;
ALTER TABLE file_info DROP COLUMN mm_export_file_id;

DROP INDEX mm_export_file__delete_time_domain_index;
DROP INDEX mm_export_file__delete_time_domain_create_time_index;
ALTER TABLE mm_export_file DROP COLUMN create_time;
ALTER TABLE mm_export_file DROP COLUMN delete_time;
ALTER TABLE mm_export_file DROP COLUMN file_name;
ALTER TABLE mm_export_file DROP COLUMN domain_id;
ALTER TABLE mm_export_file DROP COLUMN size;

CREATE INDEX file_info__domain_id_index ON file_info (domain_id) WHERE history_time IS NULL;
CREATE INDEX file_info__domain_id_create_time_index ON file_info (domain_id, create_time) WHERE history_time IS NULL;

-- +migrate Down
DROP INDEX file_info__domain_id_create_time_index;
DROP INDEX file_info__domain_id_index;
ALTER TABLE mm_export_file DROP COLUMN file_info_id;
