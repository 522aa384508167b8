-- +migrate Up
-- A domain has one row per on-site server now.
ALTER TABLE tvn_sync_faces DROP CONSTRAINT tvn_sync_faces_pkey;
CREATE UNIQUE INDEX tvn_sync_faces_unique_index ON tvn_sync_faces (domain_id, server_name);

-- +migrate Down
DROP INDEX tvn_sync_faces_unique_index;
ALTER TABLE tvn_sync_faces ADD PRIMARY KEY (domain_id);
