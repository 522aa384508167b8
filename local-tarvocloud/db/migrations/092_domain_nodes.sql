-- +migrate Up
CREATE TABLE tvr_domain_nodes (
    id bigserial PRIMARY KEY,
    domain_id bigint NULL REFERENCES domain (id),
    node_name varchar(256) NULL,
    node_id varchar(256) NULL,
    tvr_conn_key varchar(256) NOT NULL CONSTRAINT tvr_domain_nodes__key_unique UNIQUE,
    CONSTRAINT tvr_domain_nodes__domain_node_id_unique UNIQUE (domain_id, node_id),
    CONSTRAINT tvr_domain_nodes__domain_node_name_unique UNIQUE (domain_id, node_name)
);
ALTER TABLE domain DROP COLUMN tvr_conn_key;

-- +migrate Down
ALTER TABLE domain ADD COLUMN tvr_conn_key varchar(32) NULL UNIQUE;
DROP TABLE tvr_domain_nodes;
