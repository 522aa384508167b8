-- +migrate Up
ALTER TABLE domain ADD COLUMN run_proxy boolean NOT NULL DEFAULT true;
ALTER TABLE domain ADD COLUMN run_data_loader boolean NOT NULL DEFAULT false;

-- +migrate Down
ALTER TABLE domain DROP COLUMN run_data_loader;
ALTER TABLE domain DROP COLUMN run_proxy;
