-- +migrate Up
CREATE TABLE lpr_list (
    id bigserial PRIMARY KEY,
    owner_id bigint NOT NULL REFERENCES users (id),
    name varchar(100) NOT NULL,
    description varchar(1024) NOT NULL DEFAULT '',
    vms_id varchar(64) NOT NULL DEFAULT uuid_generate_v4() UNIQUE,
    score double precision NOT NULL DEFAULT 0.85 CONSTRAINT score_interval_CHECK CHECK (score >= 0 AND score <= 1),
    change_time timestamptz NOT NULL DEFAULT now(),
    history_time timestamptz NULL
);
CREATE INDEX lpr_list_owner_id_index ON lpr_list (owner_id);

CREATE TABLE lpr_number (
    id bigserial PRIMARY KEY,
    number bytea NOT NULL,
    vms_id varchar(64) NOT NULL DEFAULT uuid_generate_v4() UNIQUE,
    lpr_list_id bigint NOT NULL REFERENCES lpr_list (id),
    change_time timestamptz NOT NULL DEFAULT now(),
    history_time timestamptz NULL
);
CREATE UNIQUE INDEX plate_number_unique_index ON lpr_number (number, lpr_list_id) WHERE history_time IS NULL;

-- +migrate Down
DROP TABLE lpr_number;
DROP TABLE lpr_list;
