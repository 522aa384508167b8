-- +migrate Up
ALTER TABLE user_device ADD COLUMN sandbox integer NULL DEFAULT 0;
ALTER TABLE user_device ADD COLUMN bundle_id varchar(256) NULL;
ALTER TABLE user_device ADD COLUMN snooze_until timestamptz NULL;
ALTER TABLE user_device ADD COLUMN snooze_from timestamptz NULL;
ALTER TABLE user_device ADD COLUMN snooze_to timestamptz NULL;

DROP TABLE notification;
CREATE TABLE notification (
    id bigserial PRIMARY KEY,
    notification_type varchar(100) NOT NULL CONSTRAINT notification__type_CHECK CHECK (notification_type IN ('email', 'apns', 'gcm')),
    user_device_id bigint NOT NULL REFERENCES user_device (id),
    payload json NOT NULL,
    create_time timestamptz NOT NULL,
    sent_status varchar(16) NOT NULL CONSTRAINT notification__sent_status_CHECK CHECK (sent_status IN ('sent', 'not_sent', 'error')),
    last_message text NULL,
    retry_count integer NOT NULL CONSTRAINT notification__retry_count_not_negative_CHECK CHECK (retry_count >= 0),
    device_token text NOT NULL,
    domain_event_type text NOT NULL
);

-- +migrate Down
DROP TABLE notification;
ALTER TABLE user_device DROP COLUMN snooze_to;
ALTER TABLE user_device DROP COLUMN snooze_from;
ALTER TABLE user_device DROP COLUMN snooze_until;
ALTER TABLE user_device DROP COLUMN bundle_id;
ALTER TABLE user_device DROP COLUMN sandbox;
