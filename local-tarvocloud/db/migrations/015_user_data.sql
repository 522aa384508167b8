-- +migrate Up
CREATE TABLE user_data (
    id bigserial PRIMARY KEY,
    change_time timestamptz NOT NULL DEFAULT now(),
    user_id bigint NOT NULL REFERENCES users (id),
    key varchar(255) NOT NULL,
    value bytea NOT NULL
);

-- +migrate Down
DROP TABLE user_data;
