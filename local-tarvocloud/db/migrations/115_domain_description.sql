-- +migrate Up
ALTER TABLE domain ADD COLUMN description text NULL;

-- +migrate Down
ALTER TABLE domain DROP COLUMN description;
