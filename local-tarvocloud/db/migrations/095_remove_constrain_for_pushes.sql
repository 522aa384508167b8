-- +migrate Up
ALTER TABLE user_device DROP CONSTRAINT user_device__user_domain_check;
ALTER TABLE user_device ADD COLUMN timezone varchar(128) NULL;

-- +migrate Down
ALTER TABLE user_device DROP COLUMN timezone;
