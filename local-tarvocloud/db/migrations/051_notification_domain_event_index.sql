-- +migrate Up
CREATE INDEX notification__create_time_index ON notification (create_time) WHERE sent_status = 'not_sent';
CREATE INDEX domain_event__create_time_domain_id_index ON domain_event (create_time, domain_id);

-- +migrate Down
DROP INDEX domain_event__create_time_domain_id_index;
DROP INDEX notification__create_time_index;
