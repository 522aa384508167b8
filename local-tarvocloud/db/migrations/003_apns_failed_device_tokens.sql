-- +migrate Up
CREATE TABLE failed_apns_tokens (
    device_token varchar(100) PRIMARY KEY,
    date_added timestamp NOT NULL,
    create_time timestamp NOT NULL DEFAULT now()
);

-- +migrate Down
DROP TABLE failed_apns_tokens;
