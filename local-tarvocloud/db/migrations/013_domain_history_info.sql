-- +migrate Up
ALTER TABLE domain ADD COLUMN history_time timestamptz NULL;
ALTER TABLE domain ADD COLUMN history_user_id bigint NULL REFERENCES users (id);
ALTER TABLE domain ADD CONSTRAINT domain__history_CHECK CHECK ((history_time IS NULL) = (history_user_id IS NULL));

-- +migrate Down
ALTER TABLE domain DROP CONSTRAINT IF EXISTS domain__history_check;
ALTER TABLE domain DROP COLUMN history_user_id;
ALTER TABLE domain DROP COLUMN history_time;
