-- +migrate Up
ALTER TABLE users ALTER COLUMN create_time TYPE timestamptz;
ALTER TABLE domain ALTER COLUMN create_time TYPE timestamptz;
ALTER TABLE mm_export_file ALTER COLUMN create_time TYPE timestamptz;
ALTER TABLE mm_export_file ALTER COLUMN expiration_time TYPE timestamptz;
ALTER TABLE token_confirm ALTER COLUMN create_time TYPE timestamptz;
ALTER TABLE token_confirm ALTER COLUMN use_time TYPE timestamptz;
ALTER TABLE failed_apns_tokens ALTER COLUMN date_added TYPE timestamptz;
ALTER TABLE failed_apns_tokens ALTER COLUMN create_time TYPE timestamptz;
ALTER TABLE role ALTER COLUMN create_time TYPE timestamptz;
ALTER TABLE user_role ALTER COLUMN from_time TYPE timestamptz;
ALTER TABLE user_role ALTER COLUMN to_time TYPE timestamptz;
ALTER TABLE domain_add_token ALTER COLUMN create_time TYPE timestamptz;

-- +migrate Down
ALTER TABLE domain_add_token ALTER COLUMN create_time TYPE timestamp;
ALTER TABLE user_role ALTER COLUMN to_time TYPE timestamp;
ALTER TABLE user_role ALTER COLUMN from_time TYPE timestamp;
ALTER TABLE role ALTER COLUMN create_time TYPE timestamp;
ALTER TABLE failed_apns_tokens ALTER COLUMN create_time TYPE timestamp;
ALTER TABLE failed_apns_tokens ALTER COLUMN date_added TYPE timestamp;
ALTER TABLE token_confirm ALTER COLUMN use_time TYPE timestamp;
ALTER TABLE token_confirm ALTER COLUMN create_time TYPE timestamp;
ALTER TABLE mm_export_file ALTER COLUMN expiration_time TYPE timestamp;
ALTER TABLE mm_export_file ALTER COLUMN create_time TYPE timestamp;
ALTER TABLE domain ALTER COLUMN create_time TYPE timestamp;
ALTER TABLE users ALTER COLUMN create_time TYPE timestamp;
