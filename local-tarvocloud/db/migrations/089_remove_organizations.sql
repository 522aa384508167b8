-- +migrate Up
-- Lists, files and quotas belong to a user from now on: the organization's first user.

-- A live domain without a creator gets the user of the live organization named like it
-- whose title is that name too.
UPDATE domain d SET create_user_id = u.id
FROM users u JOIN organization o ON o.id = u.organization_id
WHERE d.create_user_id IS NULL AND d.history_time IS NULL
  AND o.history_time IS NULL AND o.name = d.name AND u.title = d.name;

ALTER TABLE face_list ADD COLUMN owner_id bigint NULL REFERENCES users (id);
UPDATE face_list fl SET owner_id = (SELECT min(u.id) FROM users u WHERE u.organization_id = fl.organization_id);
ALTER TABLE face_list ALTER COLUMN owner_id SET NOT NULL;
ALTER TABLE face_list DROP COLUMN organization_id;

ALTER TABLE file_info ADD COLUMN owner_id bigint NULL REFERENCES users (id);
UPDATE file_info f SET owner_id = (SELECT min(u.id) FROM users u WHERE u.organization_id = f.organization_id)
WHERE f.organization_id IS NOT NULL;
ALTER TABLE file_info DROP CONSTRAINT file_info__domain_id_or_org_id_not_null;
ALTER TABLE file_info DROP COLUMN organization_id;

ALTER TABLE storage_quota ADD COLUMN owner_id bigint NULL REFERENCES users (id);
UPDATE storage_quota q SET owner_id = (SELECT min(u.id) FROM users u WHERE u.organization_id = q.organization_id);
ALTER TABLE storage_quota DROP CONSTRAINT storage_quota_organization_id_fkey;
DROP INDEX storage_quota_unique_organization;
ALTER TABLE storage_quota DROP COLUMN organization_id;
ALTER TABLE storage_quota RENAME COLUMN organization_daily_quota TO user_daily_quota;
ALTER TABLE storage_quota RENAME COLUMN organization_monthly_quota TO user_monthly_quota;

DROP INDEX users__organization_id_index;
ALTER TABLE users DROP COLUMN organization_id;

-- +migrate Down
ALTER TABLE users ADD COLUMN organization_id bigint NULL REFERENCES organization (id);
CREATE INDEX users__organization_id_index ON users (organization_id);
ALTER TABLE storage_quota RENAME COLUMN user_monthly_quota TO organization_monthly_quota;
ALTER TABLE storage_quota RENAME COLUMN user_daily_quota TO organization_daily_quota;
ALTER TABLE storage_quota ADD COLUMN organization_id bigint NULL REFERENCES organization (id);
ALTER TABLE storage_quota DROP COLUMN owner_id;
ALTER TABLE file_info ADD COLUMN organization_id bigint NULL REFERENCES organization (id);
ALTER TABLE file_info DROP COLUMN owner_id;
ALTER TABLE face_list ADD COLUMN organization_id bigint NULL REFERENCES organization (id);
ALTER TABLE face_list DROP COLUMN owner_id;
