-- +migrate Up
ALTER TABLE users ADD COLUMN local_user_info varchar(100) NULL;
CREATE UNIQUE INDEX users__local_user_info_unique_when_not_null ON users (local_user_info) WHERE local_user_info IS NOT NULL;

-- +migrate Down
DROP INDEX users__local_user_info_unique_when_not_null;
ALTER TABLE users DROP COLUMN local_user_info;
