-- +migrate Up
ALTER TABLE domain_location ADD COLUMN conn_key varchar NOT NULL DEFAULT '';
ALTER TABLE domain_location RENAME COLUMN public_url TO server_addr;

-- +migrate Down
ALTER TABLE domain_location RENAME COLUMN server_addr TO public_url;
ALTER TABLE domain_location DROP COLUMN conn_key;
