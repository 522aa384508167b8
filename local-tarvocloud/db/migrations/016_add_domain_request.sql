-- +migrate Up
CREATE TABLE add_domain_request (
    id bigserial PRIMARY KEY,
    user_id bigint NOT NULL REFERENCES users (id),
    uuid varchar(64) NOT NULL,
    domain_name varchar(128) NOT NULL,
    pub_b bytea NOT NULL,
    secret bytea NOT NULL,
    create_time timestamptz NOT NULL DEFAULT now(),
    use_time timestamptz NULL
);
CREATE INDEX add_domain_request__uuid_INDEX ON add_domain_request (uuid);

-- +migrate Down
DROP TABLE add_domain_request;
