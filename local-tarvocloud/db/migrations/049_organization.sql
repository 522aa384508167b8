-- +migrate Up
CREATE EXTENSION IF NOT EXISTS btree_gist;

CREATE TABLE organization (
    id bigserial PRIMARY KEY,
    create_user_id bigint NOT NULL REFERENCES users (id),
    create_time timestamptz NOT NULL DEFAULT now(),
    name varchar(100) NOT NULL,
    face_change_time timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE domain_organization (
    domain_id bigint NOT NULL REFERENCES domain (id),
    organization_id bigint NOT NULL REFERENCES organization (id),
    from_time timestamptz NOT NULL,
    from_user_id bigint NOT NULL REFERENCES users (id),
    to_time timestamptz NULL,
    to_user_id bigint NULL REFERENCES users (id),
    CONSTRAINT domain_organization_exclude_overlapping_by_domain
        EXCLUDE USING gist (domain_id WITH =, tstzrange(from_time, to_time, '[)') WITH &&),
    CONSTRAINT domain_organization__from_time_lt_to_time CHECK (to_time IS NULL OR to_time > from_time)
);
CREATE UNIQUE INDEX domain_organization_exclude_overlapping_for_domain
    ON domain_organization (domain_id, tstzrange(from_time, to_time, '[)'));

-- +migrate Down
DROP TABLE domain_organization;
DROP TABLE organization;
