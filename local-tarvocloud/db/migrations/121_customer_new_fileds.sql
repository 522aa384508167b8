-- +migrate Up
ALTER TABLE customer ADD COLUMN contacts varchar(2048) NULL;
ALTER TABLE customer ADD COLUMN customer_id varchar(100) NULL UNIQUE;
ALTER TABLE customer ADD COLUMN max_cameras_count integer NULL;
ALTER TABLE customer ADD COLUMN storage_depth integer NULL;
ALTER TABLE customer ADD COLUMN analytic varchar(100) NULL;
ALTER TABLE customer ADD COLUMN expiration_date timestamptz NULL;
ALTER TABLE site ADD COLUMN contacts varchar(2048) NULL;
ALTER TABLE site ADD COLUMN address varchar(2048) NULL;

-- +migrate Down
ALTER TABLE site DROP COLUMN address;
ALTER TABLE site DROP COLUMN contacts;
ALTER TABLE customer DROP COLUMN expiration_date;
ALTER TABLE customer DROP COLUMN analytic;
ALTER TABLE customer DROP COLUMN storage_depth;
ALTER TABLE customer DROP COLUMN max_cameras_count;
ALTER TABLE customer DROP COLUMN customer_id;
ALTER TABLE customer DROP COLUMN contacts;
