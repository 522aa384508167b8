-- +migrate Up
ALTER TABLE domain ADD COLUMN vsaas_mode boolean NOT NULL DEFAULT false;
ALTER TABLE domain ADD COLUMN node_name varchar(256) NULL;

-- +migrate Down
ALTER TABLE domain DROP COLUMN node_name;
ALTER TABLE domain DROP COLUMN vsaas_mode;
