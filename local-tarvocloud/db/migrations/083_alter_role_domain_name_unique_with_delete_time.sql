-- +migrate Up
ALTER TABLE role ADD COLUMN delete_time timestamptz NULL DEFAULT NULL;
ALTER TABLE role DROP CONSTRAINT role__domain_name_unique;
DROP INDEX role__domain_index;
-- Deleted roles keep their rows; only live ones must have distinct names.
ALTER TABLE role ADD CONSTRAINT role__domain_name_unique
    EXCLUDE (domain_id WITH =, name WITH =) WHERE (delete_time IS NULL);
CREATE INDEX role__domain_index ON role (domain_id) WHERE delete_time IS NULL;

-- +migrate Down
DROP INDEX role__domain_index;
ALTER TABLE role DROP CONSTRAINT role__domain_name_unique;
CREATE INDEX role__domain_index ON role (domain_id);
ALTER TABLE role ADD CONSTRAINT role__domain_name_unique UNIQUE (domain_id, name);
ALTER TABLE role DROP COLUMN delete_time;
