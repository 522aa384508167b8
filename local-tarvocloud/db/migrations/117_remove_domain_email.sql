-- +migrate Up
DROP TABLE domain_email;

-- +migrate Down
CREATE TABLE domain_email (
    id bigserial PRIMARY KEY,
    domain_id bigint NOT NULL REFERENCES domain (id),
    recipients varchar NOT NULL,
    subject varchar NOT NULL,
    body varchar NOT NULL,
    attachments varchar NULL,
    email_id bigint NULL REFERENCES email (id),
    time_created timestamptz NOT NULL,
    time_emailed timestamptz NULL,
    CONSTRAINT domain_email__email_id_vs_time_emailed_CHECK CHECK ((email_id IS NULL) = (time_emailed IS NULL))
);
