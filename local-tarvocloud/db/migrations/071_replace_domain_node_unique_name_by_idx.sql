-- +migrate Up
ALTER TABLE domain_node DROP CONSTRAINT domain_node__unique_name;
CREATE UNIQUE INDEX domain_node__unique_name_index ON domain_node (domain_id, name) WHERE history_time IS NULL;

-- +migrate Down
DROP INDEX domain_node__unique_name_index;
ALTER TABLE domain_node ADD CONSTRAINT domain_node__unique_name UNIQUE (domain_id, name);
