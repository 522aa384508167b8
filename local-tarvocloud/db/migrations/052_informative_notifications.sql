-- +migrate Up
ALTER TABLE user_device ADD COLUMN server_name text NULL;
ALTER TABLE domain_event ADD COLUMN alert_id text NULL;
ALTER TABLE domain_event ADD COLUMN detector_event_id text NULL;
ALTER TABLE domain_event ADD COLUMN detector_event_type text NULL;
ALTER TABLE domain_event ADD COLUMN video_source_name text NULL;

-- +migrate Down
ALTER TABLE domain_event DROP COLUMN video_source_name;
ALTER TABLE domain_event DROP COLUMN detector_event_type;
ALTER TABLE domain_event DROP COLUMN detector_event_id;
ALTER TABLE domain_event DROP COLUMN alert_id;
ALTER TABLE user_device DROP COLUMN server_name;
