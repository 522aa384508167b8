-- +migrate Up
CREATE TABLE tvn_sync_security (
    domain_id bigint NOT NULL PRIMARY KEY REFERENCES domain (id),
    domain_version varchar(32) NOT NULL,
    sync_version varchar(32) NOT NULL
);

-- +migrate Down
DROP TABLE tvn_sync_security;
