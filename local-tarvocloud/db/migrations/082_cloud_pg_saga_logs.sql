-- +migrate Up
CREATE TABLE cloud_pg_saga_logs (
    id text PRIMARY KEY,
    execution_id text NULL,
    name text NULL,
    type text NULL,
    step_name text NULL,
    step_error text NULL,
    step_number bigint NULL,
    time timestamptz NULL,
    step_payload bytea NULL
);

-- +migrate Down
DROP TABLE cloud_pg_saga_logs;
