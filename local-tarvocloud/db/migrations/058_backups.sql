-- +migrate Up
ALTER TABLE domain_node ADD COLUMN history_time timestamptz NULL;

CREATE TABLE backup (
    id bigserial PRIMARY KEY,
    file_info_id bigint NOT NULL REFERENCES file_info (id),
    local boolean NOT NULL,
    shared boolean NOT NULL,
    tickets boolean NOT NULL,
    change_time timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX backup__file_info_id_index ON backup (file_info_id);

CREATE TABLE tvn_sync_backup (
    id bigserial PRIMARY KEY,
    node_id bigint NOT NULL REFERENCES domain_node (id),
    command text NOT NULL,
    status text NOT NULL,
    backup_file_id bigint NULL REFERENCES file_info (id),
    local boolean NOT NULL,
    shared boolean NOT NULL,
    tickets boolean NOT NULL
);
CREATE INDEX tvn_sync_backup__node_id_index ON tvn_sync_backup (node_id);
CREATE INDEX tvn_sync_backup__backup_file_id ON tvn_sync_backup (backup_file_id);
-- A node has at most one awaited command of each kind.
CREATE UNIQUE INDEX tvn_sync_backup__command_unique_constraint ON tvn_sync_backup (node_id, command, status)
    WHERE status = 'expect';

-- +migrate Down
DROP TABLE tvn_sync_backup;
DROP TABLE backup;
ALTER TABLE domain_node DROP COLUMN history_time;
