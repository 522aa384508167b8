-- +migrate Up
CREATE INDEX notification__domain_event_index ON notification (event_id);

-- +migrate Down
DROP INDEX notification__domain_event_index;
