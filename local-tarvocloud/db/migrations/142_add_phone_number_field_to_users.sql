-- +migrate Up
ALTER TABLE users ADD COLUMN phone_number varchar(100) NULL;

-- +migrate Down
ALTER TABLE users DROP COLUMN phone_number;
