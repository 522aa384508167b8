-- +migrate Up
ALTER TABLE users ADD COLUMN apple_id varchar(45) NULL;

-- +migrate Down
ALTER TABLE users DROP COLUMN apple_id;
