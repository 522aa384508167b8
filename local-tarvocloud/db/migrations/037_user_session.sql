-- +migrate Up
CREATE TABLE user_session (
    id bigserial PRIMARY KEY,
    client_id text NOT NULL,
    refresh_token text NOT NULL,
    ip text NOT NULL,
    expires_at timestamptz NOT NULL,
    user_id bigint NOT NULL REFERENCES users (id),
    CONSTRAINT user_session__client_id_user_id_unique UNIQUE (client_id, user_id)
);
CREATE INDEX user_session__user_id_index ON user_session (user_id);

-- +migrate Down
DROP TABLE user_session;
