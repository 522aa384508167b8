-- +migrate Up
ALTER TABLE failed_apns_tokens ALTER COLUMN device_token TYPE varchar(256);
