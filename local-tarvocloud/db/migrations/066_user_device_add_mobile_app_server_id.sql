-- +migrate Up
ALTER TABLE user_device ADD COLUMN mobile_app_server_id text NOT NULL DEFAULT '';

-- +migrate Down
ALTER TABLE user_device DROP COLUMN mobile_app_server_id;
