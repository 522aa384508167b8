-- +migrate Up
ALTER TABLE users ADD COLUMN old_passwords varchar(200)[] NULL;
UPDATE users SET old_passwords = ARRAY[encode(digest(convert_to(tvn_password, 'UTF8'), 'sha512'), 'hex')]
WHERE tvn_password <> '';

-- +migrate Down
ALTER TABLE users DROP COLUMN old_passwords;
