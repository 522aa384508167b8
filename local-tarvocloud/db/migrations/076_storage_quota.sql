-- +migrate Up
CREATE TABLE storage_quota (
    id bigserial PRIMARY KEY,
    domain_id bigint NULL REFERENCES domain (id),
    organization_id bigint NULL REFERENCES organization (id),
    domain_daily_quota bigint NULL,
    domain_monthly_quota bigint NULL,
    organization_daily_quota bigint NULL,
    organization_monthly_quota bigint NULL
);
CREATE UNIQUE INDEX storage_quota_unique_domain ON storage_quota (domain_id) WHERE domain_id IS NOT NULL AND domain_id > 0;
CREATE UNIQUE INDEX storage_quota_unique_organization ON storage_quota (organization_id)
    WHERE organization_id IS NOT NULL AND organization_id > 0;

-- +migrate Down
DROP TABLE storage_quota;
