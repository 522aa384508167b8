-- +migrate Up
CREATE TABLE face_list (
    id bigserial PRIMARY KEY,
    name varchar(100) NOT NULL,
    change_time timestamptz NOT NULL DEFAULT now(),
    history_time timestamptz NULL,
    organization_id bigint NULL REFERENCES organization (id)
);

CREATE TABLE face (
    id bigserial PRIMARY KEY,
    face_list_id bigint NOT NULL REFERENCES face_list (id),
    file_info_id bigint NOT NULL REFERENCES file_info (id),
    change_time timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX faces__file_info_id_index ON face (file_info_id);

ALTER TABLE file_info ADD COLUMN organization_id bigint NULL REFERENCES organization (id);
ALTER TABLE file_info ALTER COLUMN domain_id DROP NOT NULL;
ALTER TABLE file_info ADD CONSTRAINT file_info__domain_id_or_org_id_not_null
    CHECK (domain_id IS NOT NULL OR organization_id IS NOT NULL);

-- +migrate Down
ALTER TABLE file_info DROP CONSTRAINT file_info__domain_id_or_org_id_not_null;
ALTER TABLE file_info DROP COLUMN organization_id;
DROP TABLE face;
DROP TABLE face_list;
