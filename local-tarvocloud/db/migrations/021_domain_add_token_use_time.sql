-- +migrate Up
ALTER TABLE domain_add_token ADD COLUMN use_time timestamptz NULL;
-- The server folds the key and the unique constraint on the same column into one.
ALTER TABLE domain_add_token DROP CONSTRAINT IF EXISTS domain_add_token_pkey;
ALTER TABLE domain_add_token DROP CONSTRAINT IF EXISTS domain_add_token__user_unique;
CREATE UNIQUE INDEX domain_add_token__user_id__unique_index ON domain_add_token (user_id) WHERE use_time IS NULL;

-- +migrate Down
DROP INDEX domain_add_token__user_id__unique_index;
ALTER TABLE domain_add_token ADD CONSTRAINT domain_add_token__user_unique UNIQUE (user_id);
ALTER TABLE domain_add_token ADD PRIMARY KEY (user_id);
ALTER TABLE domain_add_token DROP COLUMN use_time;
