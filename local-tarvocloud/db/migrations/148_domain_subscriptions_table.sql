-- +migrate Up
CREATE TABLE domain_subscriptions (
    id bigserial PRIMARY KEY,
    domain_id bigint NOT NULL REFERENCES domain (id),
    user_id bigint NOT NULL REFERENCES users (id),
    type varchar(20) NOT NULL CONSTRAINT type_CHECK CHECK (type IN ('sms', 'email'))
);
-- One subscription per user and domain, by one channel.
CREATE UNIQUE INDEX subscription_type_unique_index ON domain_subscriptions (user_id, domain_id);

-- +migrate Down
DROP TABLE domain_subscriptions;
