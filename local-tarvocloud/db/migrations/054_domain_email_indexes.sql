-- +migrate Up
CREATE INDEX email__create_time_index ON email (create_time);
CREATE INDEX domain_email__domain_id_index ON domain_email (domain_id) WHERE time_emailed IS NULL;
CREATE INDEX domain_email__email_id_index ON domain_email (email_id);

-- +migrate Down
DROP INDEX domain_email__email_id_index;
DROP INDEX domain_email__domain_id_index;
DROP INDEX email__create_time_index;
