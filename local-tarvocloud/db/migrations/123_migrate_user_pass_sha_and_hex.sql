-- +migrate Up
CREATE EXTENSION IF NOT EXISTS pgcrypto;
-- The digest is taken over the UTF-8 bytes of the text: a backslash in a password must
-- not be read as a bytea escape.
UPDATE users SET password = encode(digest(convert_to(coalesce(salt, '') || tvn_password, 'UTF8'), 'sha512'), 'hex');

-- +migrate Down
SELECT 1;
