-- +migrate Up
ALTER TABLE cloud_pg_saga_logs DROP COLUMN step_duration;
ALTER TABLE cloud_pg_saga_logs ADD COLUMN step_duration bigint NULL;

-- +migrate Down
ALTER TABLE cloud_pg_saga_logs DROP COLUMN step_duration;
ALTER TABLE cloud_pg_saga_logs ADD COLUMN step_duration interval NULL;
