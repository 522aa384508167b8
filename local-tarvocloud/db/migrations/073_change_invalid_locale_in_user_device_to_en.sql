-- +migrate Up
UPDATE user_device SET locale = 'en' WHERE locale NOT IN ('ru', 'zh');

-- +migrate Down
SELECT 1;
