-- +migrate Up
ALTER TABLE face ADD COLUMN title varchar(255) NULL;
ALTER TABLE face ADD COLUMN department varchar(255) NULL;
ALTER TABLE face ADD COLUMN surname varchar(255) NULL;
ALTER TABLE face ADD COLUMN additional_comment text NULL;

-- +migrate Down
ALTER TABLE face DROP COLUMN additional_comment;
ALTER TABLE face DROP COLUMN surname;
ALTER TABLE face DROP COLUMN department;
ALTER TABLE face DROP COLUMN title;
