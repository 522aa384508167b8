-- +migrate Up
ALTER TABLE domain ADD COLUMN public_key text NULL;

-- +migrate Down
ALTER TABLE domain DROP COLUMN public_key;
