-- +migrate Up
ALTER TABLE domain_event ADD COLUMN list_name varchar(256) NULL;

-- +migrate Down
ALTER TABLE domain_event DROP COLUMN list_name;
