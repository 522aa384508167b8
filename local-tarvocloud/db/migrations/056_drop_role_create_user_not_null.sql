-- +migrate Up
ALTER TABLE role ALTER COLUMN create_user_id DROP NOT NULL;
ALTER TABLE user_role ALTER COLUMN from_user_id DROP NOT NULL;

-- +migrate Down
ALTER TABLE user_role ALTER COLUMN from_user_id SET NOT NULL;
ALTER TABLE role ALTER COLUMN create_user_id SET NOT NULL;
