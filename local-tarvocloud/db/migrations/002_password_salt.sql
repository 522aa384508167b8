-- +migrate Up
ALTER TABLE users ADD COLUMN salt varchar(100) NULL;
ALTER TABLE users ADD CONSTRAINT users__email_unique UNIQUE (email);
CREATE INDEX users__email_index ON users (email);

ALTER TABLE domain ADD CONSTRAINT domain__secret_unique UNIQUE (secret);

CREATE TABLE token_confirm (
    id bigserial PRIMARY KEY,
    create_time timestamp NOT NULL DEFAULT now(),
    ttl bigint NOT NULL,
    email varchar(100) NOT NULL,
    hashed_password varchar(100) NOT NULL,
    token varchar(100) NOT NULL CONSTRAINT token_confirm__token_unique UNIQUE,
    token_type varchar(100) NOT NULL,
    token_status varchar(100) NOT NULL,
    use_time timestamp NULL,
    salt varchar(100) NOT NULL
);
CREATE INDEX token_confirm__token_index ON token_confirm (token);

CREATE INDEX mm_export_file__domain_index ON mm_export_file (domain_id);

-- +migrate Down
DROP INDEX mm_export_file__domain_index;
DROP TABLE token_confirm;
ALTER TABLE domain DROP CONSTRAINT domain__secret_unique;
DROP INDEX users__email_index;
ALTER TABLE users DROP CONSTRAINT users__email_unique;
ALTER TABLE users DROP COLUMN salt;
