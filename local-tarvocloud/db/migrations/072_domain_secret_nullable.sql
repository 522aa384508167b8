-- +migrate Up
ALTER TABLE domain ALTER COLUMN secret DROP NOT NULL;

-- +migrate Down
ALTER TABLE domain ALTER COLUMN secret SET NOT NULL;
