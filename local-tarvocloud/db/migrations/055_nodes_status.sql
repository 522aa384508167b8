-- +migrate Up
CREATE TABLE domain_node (
    id bigserial PRIMARY KEY,
    domain_id bigint NULL REFERENCES domain (id),
    name text NOT NULL,
    status text NOT NULL,
    CONSTRAINT domain_node__unique_name UNIQUE (domain_id, name)
);
CREATE INDEX domain_node__domain_id_index ON domain_node (domain_id);

-- +migrate Down
DROP TABLE domain_node;
