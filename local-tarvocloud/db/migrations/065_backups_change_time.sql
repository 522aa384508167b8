-- +migrate Up
ALTER TABLE tvn_sync_backup ADD COLUMN change_time timestamptz NOT NULL DEFAULT now();
CREATE INDEX tvn_sync_backup__change_time_index ON tvn_sync_backup (change_time);

-- +migrate Down
DROP INDEX tvn_sync_backup__change_time_index;
ALTER TABLE tvn_sync_backup DROP COLUMN change_time;
