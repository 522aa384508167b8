-- +migrate Up
CREATE INDEX users_email_trgm_idx ON users USING gin (email gin_trgm_ops);

-- +migrate Down
DROP INDEX users_email_trgm_idx;
