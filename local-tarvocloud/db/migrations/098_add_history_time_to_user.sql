-- +migrate Up
ALTER TABLE users ADD COLUMN history_time timestamptz NULL;
ALTER TABLE users DROP CONSTRAINT users__email_unique;
-- A deleted account does not hold its address.
CREATE UNIQUE INDEX users_email_unique_history_not_null_idx ON users (email) WHERE history_time IS NULL;

-- +migrate Down
DROP INDEX users_email_unique_history_not_null_idx;
ALTER TABLE users ADD CONSTRAINT users__email_unique UNIQUE (email);
ALTER TABLE users DROP COLUMN history_time;
