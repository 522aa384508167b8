-- +migrate Up
ALTER TABLE users ADD CONSTRAINT users__phone_unique UNIQUE (phone_number);

-- +migrate Down
ALTER TABLE users DROP CONSTRAINT users__phone_unique;
