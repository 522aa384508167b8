-- +migrate Up
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE INDEX face__trgm_idx_name ON face USING gin (name gin_trgm_ops);
CREATE INDEX face__trgm_idx_comment ON face USING gin (comment gin_trgm_ops);

-- +migrate Down
DROP INDEX face__trgm_idx_comment;
DROP INDEX face__trgm_idx_name;
