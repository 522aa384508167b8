-- +migrate Up
CREATE TABLE users (
    id bigserial PRIMARY KEY,
    create_time timestamp NOT NULL DEFAULT now(),
    title varchar(100) NOT NULL,
    password varchar(100) NOT NULL,
    email varchar(100) NOT NULL
);

CREATE TABLE domain (
    id bigserial PRIMARY KEY,
    create_user_id bigint NOT NULL REFERENCES users (id),
    create_time timestamp NOT NULL,
    name varchar(100) NOT NULL,
    secret bytea NOT NULL,
    mm_size bigint NOT NULL
);

CREATE TABLE mm_export_file (
    id bigserial PRIMARY KEY,
    reason text NOT NULL,
    recording_start timestamptz NULL,
    recording_end timestamptz NULL,
    create_time timestamp NOT NULL,
    expiration_time timestamp NOT NULL,
    mime_type text NOT NULL,
    file_name text NOT NULL,
    original_name text NOT NULL,
    size integer NOT NULL,
    domain_id bigint NOT NULL REFERENCES domain (id),
    partial_file boolean NOT NULL
);

-- +migrate Down
DROP TABLE mm_export_file;
DROP TABLE domain;
DROP TABLE users;
