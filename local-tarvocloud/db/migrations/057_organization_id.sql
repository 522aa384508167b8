-- +migrate Up
ALTER TABLE organization ALTER COLUMN create_user_id DROP NOT NULL;
ALTER TABLE users ADD COLUMN organization_id bigint NULL REFERENCES organization (id);
CREATE INDEX users__organization_id_index ON users (organization_id);

-- +migrate Down
DROP INDEX users__organization_id_index;
ALTER TABLE users DROP COLUMN organization_id;
