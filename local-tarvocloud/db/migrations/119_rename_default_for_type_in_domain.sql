-- +migrate Up
ALTER TABLE domain ALTER COLUMN type SET DEFAULT 'vms/remote';
UPDATE domain SET type = 'vms/remote' WHERE type = 'vms/local';
UPDATE domain SET type = 'vms/managed' WHERE type = 'vms/virtual';

-- +migrate Down
UPDATE domain SET type = 'vms/virtual' WHERE type = 'vms/managed';
UPDATE domain SET type = 'vms/local' WHERE type = 'vms/remote';
ALTER TABLE domain ALTER COLUMN type SET DEFAULT 'vms/local';
