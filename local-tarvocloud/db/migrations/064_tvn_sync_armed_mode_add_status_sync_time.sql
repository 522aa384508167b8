-- +migrate Up
ALTER TABLE tvn_sync_armed_mode ADD COLUMN turned_on_sync_time timestamptz NULL;
ALTER TABLE tvn_sync_armed_mode ADD COLUMN turned_off_sync_time timestamptz NULL;
ALTER TABLE tvn_sync_armed_mode ADD COLUMN turned_on_status text NULL;
ALTER TABLE tvn_sync_armed_mode ADD COLUMN turned_off_status text NULL;
UPDATE tvn_sync_armed_mode SET turned_on_status = CASE WHEN turned_off_time IS NULL THEN 'expect' ELSE 'done' END;
UPDATE tvn_sync_armed_mode SET turned_off_status = 'done' WHERE turned_off_time IS NOT NULL;
ALTER TABLE tvn_sync_armed_mode ALTER COLUMN turned_on_status SET NOT NULL;
CREATE INDEX tvn_sync_armed_mode__domain_id_status_pending ON tvn_sync_armed_mode (domain_id)
    WHERE turned_on_status = 'pending' OR turned_off_status = 'pending';

-- +migrate Down
DROP INDEX tvn_sync_armed_mode__domain_id_status_pending;
ALTER TABLE tvn_sync_armed_mode DROP COLUMN turned_off_status;
ALTER TABLE tvn_sync_armed_mode DROP COLUMN turned_on_status;
ALTER TABLE tvn_sync_armed_mode DROP COLUMN turned_off_sync_time;
ALTER TABLE tvn_sync_armed_mode DROP COLUMN turned_on_sync_time;
