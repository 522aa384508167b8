-- +migrate Up
ALTER TABLE domain ALTER COLUMN create_user_id DROP NOT NULL;
ALTER TABLE domain_organization ALTER COLUMN from_user_id DROP NOT NULL;

-- +migrate Down
ALTER TABLE domain_organization ALTER COLUMN from_user_id SET NOT NULL;
ALTER TABLE domain ALTER COLUMN create_user_id SET NOT NULL;
