-- +migrate Up
ALTER TABLE site DROP COLUMN vms_group_id;
ALTER TABLE site RENAME COLUMN node_name TO vms_node_name;
ALTER TABLE site ADD COLUMN status varchar(15) NOT NULL DEFAULT 'active';
ALTER TABLE site ADD CONSTRAINT status_type_CHECK
    CHECK (status IN ('creating', 'updating', 'deleting', 'deleted', 'active', 'error'));
ALTER TABLE site ADD COLUMN error_description text NULL;

-- +migrate Down
ALTER TABLE site DROP COLUMN error_description;
ALTER TABLE site DROP CONSTRAINT status_type_check;
ALTER TABLE site DROP COLUMN status;
ALTER TABLE site RENAME COLUMN vms_node_name TO node_name;
