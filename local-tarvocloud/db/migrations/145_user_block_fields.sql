-- +migrate Up
ALTER TABLE users ADD COLUMN is_blocked boolean NOT NULL DEFAULT false;
ALTER TABLE users ADD COLUMN last_activity_time timestamptz NULL;
ALTER TABLE users DROP COLUMN need_confirm;

-- +migrate Down
ALTER TABLE users ADD COLUMN need_confirm boolean NOT NULL DEFAULT false;
ALTER TABLE users DROP COLUMN last_activity_time;
ALTER TABLE users DROP COLUMN is_blocked;
