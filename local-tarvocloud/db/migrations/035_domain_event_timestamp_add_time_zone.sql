-- +migrate Up
ALTER TABLE domain_event ALTER COLUMN timestamp TYPE timestamptz;

-- +migrate Down
ALTER TABLE domain_event ALTER COLUMN timestamp TYPE timestamp;
