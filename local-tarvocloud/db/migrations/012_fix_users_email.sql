-- +migrate Up
UPDATE users SET email = NULL WHERE email = '';

-- +migrate Down
SELECT 1;
