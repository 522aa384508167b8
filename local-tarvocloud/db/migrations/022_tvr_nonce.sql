-- +migrate Up
CREATE TABLE tvr_nonce (
    domain_id bigint NOT NULL PRIMARY KEY REFERENCES domain (id),
    nonce varchar(100) NOT NULL
);

-- +migrate Down
DROP TABLE tvr_nonce;
