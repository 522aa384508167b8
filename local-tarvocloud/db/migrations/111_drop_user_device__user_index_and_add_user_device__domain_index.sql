-- +migrate Up
DROP INDEX user_device__user_index;
CREATE UNIQUE INDEX user_device__user_domain_index ON user_device (user_id, domain_id, device_type, device_token)
    WHERE user_id IS NOT NULL AND delete_time IS NULL;

-- +migrate Down
DROP INDEX user_device__user_domain_index;
CREATE UNIQUE INDEX user_device__user_index ON user_device (user_id, device_type, device_token)
    WHERE user_id IS NOT NULL AND delete_time IS NULL;
