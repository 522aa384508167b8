-- +migrate Up
ALTER TABLE domain ADD COLUMN email_limit_per_day integer NOT NULL DEFAULT 10;

-- +migrate Down
ALTER TABLE domain DROP COLUMN email_limit_per_day;
