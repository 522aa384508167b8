-- +migrate Up
CREATE TABLE customer (
    id bigserial PRIMARY KEY,
    domain_id bigint NOT NULL REFERENCES domain (id),
    name varchar(100) NOT NULL,
    description varchar(2048) NULL,
    create_time timestamptz NOT NULL DEFAULT now(),
    history_time timestamptz NULL
);
CREATE UNIQUE INDEX customer_name_unique_index ON customer (name) WHERE history_time IS NULL;

-- +migrate Down
DROP TABLE customer;
