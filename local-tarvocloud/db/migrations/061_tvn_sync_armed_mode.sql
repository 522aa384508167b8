-- +migrate Up
CREATE TABLE tvn_sync_armed_mode (
    id bigserial PRIMARY KEY,
    domain_id bigint NOT NULL REFERENCES domain (id),
    turned_on_time timestamptz NOT NULL,
    turned_on_user_id bigint NOT NULL REFERENCES users (id),
    turned_off_time timestamptz NULL,
    turned_off_user_id bigint NULL REFERENCES users (id),
    CONSTRAINT tvn_sync_armed_mode__turned_on_less_turned_off_time
        CHECK (turned_off_time IS NULL OR turned_off_time > turned_on_time),
    CONSTRAINT tvn_sync_armed_mode__domain_id_turned_off_time UNIQUE (domain_id, turned_off_time)
);
CREATE INDEX tvn_sync_armed_mode__domain_id_index ON tvn_sync_armed_mode (domain_id) WHERE turned_off_time IS NULL;
CREATE INDEX tvn_sync_armed_mode__domain_id_turned_on_time_index ON tvn_sync_armed_mode (domain_id, turned_on_time);

-- +migrate Down
DROP TABLE tvn_sync_armed_mode;
