-- +migrate Up
ALTER TABLE domain DROP CONSTRAINT domain__history_check;

-- +migrate Down
ALTER TABLE domain ADD CONSTRAINT domain__history_CHECK CHECK ((history_time IS NULL) = (history_user_id IS NULL));
