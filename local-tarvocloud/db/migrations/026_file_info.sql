-- +migrate Up
CREATE TABLE file_info (
    id bigserial PRIMARY KEY,
    key text NOT NULL,
    size bigint NOT NULL,
    domain_id bigint NOT NULL REFERENCES domain (id),
    create_time timestamptz NOT NULL,
    create_user_id bigint NULL REFERENCES users (id),
    history_time timestamptz NULL,
    history_reason text NULL,
    history_user_id bigint NULL REFERENCES users (id)
);

-- +migrate Down
DROP TABLE file_info;
