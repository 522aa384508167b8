-- +migrate Up
-- Clear passwords kept at rest are sealed, which makes them longer than the old bounds.
ALTER TABLE users ALTER COLUMN tvn_password TYPE text;
ALTER TABLE token_confirm ALTER COLUMN password TYPE text;

-- +migrate Down
SELECT 1;
