-- +migrate Up
CREATE TABLE domain_add_token (
    user_id bigint NOT NULL PRIMARY KEY REFERENCES users (id),
    create_time timestamp NOT NULL DEFAULT now(),
    token varchar(100) NOT NULL,
    CONSTRAINT domain_add_token__token_unique UNIQUE (token),
    CONSTRAINT domain_add_token__user_unique UNIQUE (user_id)
);

-- +migrate Down
DROP TABLE domain_add_token;
