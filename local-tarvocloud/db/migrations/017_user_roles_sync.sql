-- +migrate Up
ALTER TABLE users ADD COLUMN tvn_password varchar(128) NULL;
ALTER TABLE users ADD COLUMN tvn_change_time timestamptz NOT NULL DEFAULT now();
UPDATE users SET tvn_password = password;
ALTER TABLE users ALTER COLUMN tvn_password SET NOT NULL;

-- Accounts made by social sign-in without an address get a placeholder one.
UPDATE users SET email = 'unspecified' || id || '@unspecified.invalid' WHERE email IS NULL;
ALTER TABLE users ALTER COLUMN email SET NOT NULL;
UPDATE users SET title = email WHERE trim(title) = '';

ALTER TABLE role ADD COLUMN tvn_change_time timestamptz NOT NULL DEFAULT now();

ALTER TABLE token_confirm DROP COLUMN salt;
ALTER TABLE token_confirm RENAME COLUMN hashed_password TO password;

-- +migrate Down
ALTER TABLE token_confirm RENAME COLUMN password TO hashed_password;
ALTER TABLE token_confirm ADD COLUMN salt varchar(100) NOT NULL DEFAULT '';
ALTER TABLE role DROP COLUMN tvn_change_time;
ALTER TABLE users ALTER COLUMN email DROP NOT NULL;
ALTER TABLE users DROP COLUMN tvn_change_time;
ALTER TABLE users DROP COLUMN tvn_password;
