-- +migrate Up
ALTER TABLE site ADD COLUMN objects_limit_exceeded_time timestamptz NULL;

-- +migrate Down
ALTER TABLE site DROP COLUMN objects_limit_exceeded_time;
