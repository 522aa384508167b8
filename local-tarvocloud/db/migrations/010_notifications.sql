-- +migrate Up
CREATE TABLE domain_event (
    id bigserial PRIMARY KEY,
    domain_id bigint NOT NULL REFERENCES domain (id),
    timestamp timestamp NULL,
    type varchar(100) NOT NULL,
    object_id varchar NULL,
    video_source_id varchar NULL,
    detector_type varchar NULL,
    device_state varchar NULL,
    create_time timestamptz NULL
);

CREATE TABLE notification (
    id bigserial PRIMARY KEY,
    notification_type varchar(100) NOT NULL CONSTRAINT notification__type_CHECK CHECK (notification_type IN ('email', 'apns', 'gcm')),
    user_device_id bigint NOT NULL REFERENCES user_device (id),
    event_id bigint NOT NULL REFERENCES domain_event (id),
    payload text NULL,
    create_time timestamptz NOT NULL,
    next_try_time timestamptz NOT NULL,
    sent_status varchar(16) NOT NULL CONSTRAINT notification__sent_status_CHECK CHECK (sent_status IN ('sent', 'not_sent', 'error')),
    last_try_time timestamptz NULL,
    last_message text NULL,
    retry_count integer NOT NULL CONSTRAINT notification__retry_count_not_negative_CHECK CHECK (retry_count >= 0)
);
COMMENT ON COLUMN notification.notification_type IS 'channel of the notification';
COMMENT ON COLUMN notification.user_device_id IS 'device the notification goes to';
COMMENT ON COLUMN notification.event_id IS 'domain event the notification tells of';
COMMENT ON COLUMN notification.payload IS 'message sent to the channel';
COMMENT ON COLUMN notification.next_try_time IS 'when the next delivery attempt is due';
COMMENT ON COLUMN notification.sent_status IS 'delivery state';
COMMENT ON COLUMN notification.last_message IS 'error text of the last attempt';
COMMENT ON COLUMN notification.retry_count IS 'delivery attempts so far';

-- +migrate Down
DROP TABLE notification;
DROP TABLE domain_event;
