-- +migrate Up
ALTER TABLE cloud_pg_saga_logs ADD COLUMN step_duration interval NULL;

-- +migrate Down
ALTER TABLE cloud_pg_saga_logs DROP COLUMN step_duration;
