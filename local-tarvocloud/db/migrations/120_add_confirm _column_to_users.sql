-- +migrate Up
ALTER TABLE users ADD COLUMN need_confirm boolean NOT NULL DEFAULT false;

-- +migrate Down
ALTER TABLE users DROP COLUMN need_confirm;
