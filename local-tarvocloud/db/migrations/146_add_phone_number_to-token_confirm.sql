-- +migrate Up
ALTER TABLE token_confirm ADD COLUMN phone_number varchar(100) NULL;

-- +migrate Down
ALTER TABLE token_confirm DROP COLUMN phone_number;
