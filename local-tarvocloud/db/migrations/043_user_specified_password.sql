-- +migrate Up
ALTER TABLE users DROP COLUMN IF EXISTS user_specified_password;
ALTER TABLE users ADD COLUMN user_specified_password boolean NOT NULL DEFAULT true;
-- Accounts made by social sign-in and never changed since have no password of the user's own.
UPDATE users SET user_specified_password = false
WHERE (vk_id IS NOT NULL OR fb_id IS NOT NULL OR google_id IS NOT NULL) AND create_time = tvn_change_time;

-- +migrate Down
ALTER TABLE users DROP COLUMN user_specified_password;
