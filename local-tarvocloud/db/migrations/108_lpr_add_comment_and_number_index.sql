-- +migrate Up
ALTER TABLE lpr_number ALTER COLUMN number TYPE varchar(51) USING convert_from(number, 'UTF8');
ALTER TABLE lpr_number ADD COLUMN comment varchar(256) NULL;
ALTER TABLE lpr_number ADD COLUMN create_time timestamptz NOT NULL DEFAULT now();
CREATE INDEX lpr_number_trgm_idx ON lpr_number USING gin (number gin_trgm_ops);

-- +migrate Down
DROP INDEX lpr_number_trgm_idx;
ALTER TABLE lpr_number DROP COLUMN create_time;
ALTER TABLE lpr_number DROP COLUMN comment;
ALTER TABLE lpr_number ALTER COLUMN number TYPE bytea USING convert_to(number, 'UTF8');
