-- +migrate Up
ALTER TABLE file_info ADD COLUMN salt varchar(100) NULL;

-- +migrate StatementBegin
CREATE FUNCTION gen_random_string(length integer) RETURNS text AS $$
DECLARE
    chars text := '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';
    noise bytea := '';
    result text := '';
    i integer;
BEGIN
    -- gen_random_uuid draws from the server's strong random source.
    WHILE length(noise) < length LOOP
        noise := noise || decode(replace(gen_random_uuid()::text, '-', ''), 'hex');
    END LOOP;
    FOR i IN 0..length - 1 LOOP
        result := result || substr(chars, 1 + get_byte(noise, i) % 62, 1);
    END LOOP;
    RETURN result;
END;
$$ LANGUAGE plpgsql;
-- +migrate StatementEnd

UPDATE file_info SET salt = gen_random_string(32);
DROP FUNCTION gen_random_string(integer);

-- +migrate Down
ALTER TABLE file_info DROP COLUMN salt;
