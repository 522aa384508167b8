-- +migrate Up
ALTER TABLE domain ADD COLUMN type varchar(125) NOT NULL DEFAULT 'vms/local';
ALTER TABLE domain DROP COLUMN vsaas_mode;

-- +migrate Down
ALTER TABLE domain ADD COLUMN vsaas_mode boolean NOT NULL DEFAULT false;
ALTER TABLE domain DROP COLUMN type;
