-- +migrate Up
CREATE TABLE domain_tunnels (
    id bigserial PRIMARY KEY,
    domain_id bigint NOT NULL REFERENCES domain (id),
    device_domain_id bigint NOT NULL,
    device_uid text NOT NULL,
    create_time timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX domain_tunnels__domain_id_index ON domain_tunnels (domain_id);

-- +migrate Down
DROP TABLE domain_tunnels;
