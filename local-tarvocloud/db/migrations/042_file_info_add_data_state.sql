-- +migrate Up
ALTER TABLE file_info ADD COLUMN data_state varchar(30) NULL;
UPDATE file_info SET data_state = CASE WHEN history_time IS NULL THEN 'present' ELSE 'deleted' END;
ALTER TABLE file_info ALTER COLUMN data_state SET NOT NULL;

-- +migrate Down
ALTER TABLE file_info DROP COLUMN data_state;
