-- +migrate Up
CREATE UNIQUE INDEX org_name_unique ON organization (name) WHERE history_time IS NULL;

-- +migrate Down
DROP INDEX org_name_unique;
