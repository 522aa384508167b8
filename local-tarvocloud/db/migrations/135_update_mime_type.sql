-- +migrate Up
UPDATE file_info SET mime_type = 'video/mp4'
WHERE history_time IS NULL AND original_name LIKE '%.mp4' AND mime_type <> 'video/mp4';

-- +migrate Down
SELECT 1;
