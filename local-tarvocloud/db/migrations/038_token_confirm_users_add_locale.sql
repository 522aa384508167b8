-- +migrate Up
ALTER TABLE token_confirm ADD COLUMN locale varchar(10) NOT NULL DEFAULT 'en';
ALTER TABLE token_confirm ALTER COLUMN locale DROP DEFAULT;
ALTER TABLE users ADD COLUMN locale varchar(10) NOT NULL DEFAULT 'en';
ALTER TABLE users ALTER COLUMN locale DROP DEFAULT;

-- +migrate Down
ALTER TABLE users DROP COLUMN locale;
ALTER TABLE token_confirm DROP COLUMN locale;
