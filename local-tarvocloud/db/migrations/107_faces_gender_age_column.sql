-- +migrate Up
ALTER TABLE face ADD COLUMN age integer NULL;
ALTER TABLE face ADD COLUMN gender varchar(15) NULL CONSTRAINT gender_type_CHECK CHECK (gender IN ('unknown', 'male', 'female'));

-- +migrate Down
ALTER TABLE face DROP COLUMN gender;
ALTER TABLE face DROP COLUMN age;
