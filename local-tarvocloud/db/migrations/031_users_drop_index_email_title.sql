-- +migrate Up
DROP INDEX IF EXISTS users__trgm_idx_title;
DROP INDEX IF EXISTS users__trgm_idx_email;
DROP EXTENSION IF EXISTS pg_trgm;

-- +migrate Down
CREATE EXTENSION IF NOT EXISTS pg_trgm;
