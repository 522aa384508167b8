-- +migrate Up
DROP TABLE domain_location;

-- +migrate Down
CREATE TABLE domain_location (
    domain_id bigint PRIMARY KEY REFERENCES domain (id),
    server_addr varchar(100) NOT NULL,
    change_date timestamptz NOT NULL DEFAULT now(),
    status varchar(16) NOT NULL CONSTRAINT domain_location__status_check CHECK (status IN ('online', 'offline')),
    conn_key varchar NOT NULL DEFAULT ''
);
