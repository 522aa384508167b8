-- +migrate Up
ALTER TABLE user_device ADD COLUMN locale text NULL DEFAULT 'en';
ALTER TABLE user_device ALTER COLUMN locale DROP DEFAULT;

-- +migrate Down
ALTER TABLE user_device DROP COLUMN locale;
