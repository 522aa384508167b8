-- +migrate Up
ALTER TABLE mm_export_file ADD COLUMN delete_time timestamptz NULL;
DROP INDEX mm_export_file__domain_index;
CREATE INDEX mm_export_file__delete_time_domain_index ON mm_export_file (domain_id) WHERE delete_time IS NULL;
CREATE INDEX mm_export_file__delete_time_domain_create_time_index ON mm_export_file (domain_id, create_time) WHERE delete_time IS NULL;

-- +migrate Down
DROP INDEX mm_export_file__delete_time_domain_create_time_index;
DROP INDEX mm_export_file__delete_time_domain_index;
CREATE INDEX mm_export_file__domain_index ON mm_export_file (domain_id);
ALTER TABLE mm_export_file DROP COLUMN delete_time;
