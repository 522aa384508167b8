-- +migrate Up
CREATE TABLE user_device (
    id bigserial PRIMARY KEY,
    user_id bigint NULL REFERENCES users (id),
    domain_id bigint NULL REFERENCES domain (id),
    device_type varchar(32) NOT NULL,
    device_token varchar(256) NOT NULL,
    create_time timestamptz NOT NULL,
    delete_time timestamptz NULL,
    CONSTRAINT user_device__user_domain_CHECK CHECK ((user_id IS NULL) <> (domain_id IS NULL))
);
CREATE UNIQUE INDEX user_device__user_index ON user_device (user_id, device_type, device_token)
    WHERE user_id IS NOT NULL AND delete_time IS NULL;
CREATE UNIQUE INDEX user_device__domain_index ON user_device (domain_id, device_type, device_token)
    WHERE domain_id IS NOT NULL AND delete_time IS NULL;

-- +migrate Down
DROP TABLE user_device;
