-- +migrate Up
ALTER TABLE users ALTER COLUMN email DROP NOT NULL;
ALTER TABLE users ADD COLUMN vk_id varchar(32) NULL CONSTRAINT users__vk_id_unique UNIQUE;
ALTER TABLE users ADD COLUMN fb_id varchar(32) NULL CONSTRAINT users__fb_id_unique UNIQUE;
ALTER TABLE users ADD COLUMN google_id varchar(32) NULL CONSTRAINT users__google_id_unique UNIQUE;

-- +migrate Down
ALTER TABLE users DROP COLUMN google_id;
ALTER TABLE users DROP COLUMN fb_id;
ALTER TABLE users DROP COLUMN vk_id;
