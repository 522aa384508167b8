-- +migrate Up
ALTER TABLE site DROP CONSTRAINT status_type_check;
ALTER TABLE site ADD CONSTRAINT status_type_CHECK
    CHECK (status IN ('creating', 'not_created', 'updating', 'deleting', 'deleted', 'active', 'error'));

-- +migrate Down
ALTER TABLE site DROP CONSTRAINT status_type_check;
ALTER TABLE site ADD CONSTRAINT status_type_CHECK
    CHECK (status IN ('creating', 'updating', 'deleting', 'deleted', 'active', 'error'));
