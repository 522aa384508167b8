-- +migrate Up
ALTER TABLE domain ALTER COLUMN type SET DEFAULT 'vms/on-site';
UPDATE domain SET type = 'vms/on-site' WHERE type = 'vms/remote';

-- +migrate Down
UPDATE domain SET type = 'vms/remote' WHERE type = 'vms/on-site';
ALTER TABLE domain ALTER COLUMN type SET DEFAULT 'vms/remote';
