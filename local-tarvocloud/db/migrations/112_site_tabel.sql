-- +migrate Up
CREATE TABLE site (
    id bigserial PRIMARY KEY,
    domain_id bigint NOT NULL REFERENCES domain (id),
    archive_depth integer NOT NULL,
    count_cams_with_face integer NOT NULL,
    count_cams_with_tracker integer NOT NULL,
    count_cams_with_const_rec integer NOT NULL,
    count_cams_with_emd_detector integer NOT NULL,
    name varchar(100) NOT NULL,
    description varchar(2048) NULL,
    node_name varchar(110) NOT NULL,
    vms_group_id varchar(64) NOT NULL UNIQUE,
    create_time timestamptz NOT NULL DEFAULT now(),
    history_time timestamptz NULL
);
CREATE UNIQUE INDEX site_name_unique_index ON site (name, domain_id) WHERE history_time IS NULL;
CREATE UNIQUE INDEX site_node_name_unique_index ON site (node_name, domain_id) WHERE history_time IS NULL;

-- +migrate Down
DROP TABLE site;
