-- +migrate Up
CREATE TABLE tvn_sync_lpr (
    domain_id bigint NOT NULL REFERENCES domain (id),
    domain_version timestamptz NULL,
    server_name varchar(64) NULL
);
CREATE UNIQUE INDEX tvn_sync_lpr_unique_index ON tvn_sync_lpr (domain_id, server_name);

ALTER TABLE lpr_number ADD COLUMN lpr_list_vms_id varchar(64) NULL REFERENCES lpr_list (vms_id);

ALTER TABLE lpr_list_share ALTER COLUMN from_time TYPE timestamptz;
ALTER TABLE lpr_list_share ALTER COLUMN to_time TYPE timestamptz;

-- +migrate Down
ALTER TABLE lpr_list_share ALTER COLUMN to_time TYPE timestamp;
ALTER TABLE lpr_list_share ALTER COLUMN from_time TYPE timestamp;
ALTER TABLE lpr_number DROP COLUMN lpr_list_vms_id;
DROP TABLE tvn_sync_lpr;
