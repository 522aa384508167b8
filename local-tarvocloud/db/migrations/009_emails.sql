-- +migrate Up
CREATE TABLE email (
    id bigserial PRIMARY KEY,
    subject varchar NOT NULL,
    body text NULL,
    recipient varchar NOT NULL,
    template_id varchar NULL,
    vars_payload text NULL,
    external_id varchar NULL,
    create_time timestamptz NOT NULL,
    next_try_time timestamptz NOT NULL,
    sent_status varchar(16) NOT NULL CONSTRAINT email__sent_status_CHECK CHECK (sent_status IN ('sent', 'not_sent', 'error')),
    last_try_time timestamptz NULL,
    last_message text NULL,
    retry_count integer NOT NULL CONSTRAINT email__retry_count_CHECK CHECK (retry_count >= 0)
);

CREATE TABLE blocked_email (
    id bigserial PRIMARY KEY,
    email varchar NOT NULL CONSTRAINT blocked_email__email_UNIQUE UNIQUE,
    time_created timestamptz NOT NULL,
    reason varchar NOT NULL
);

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

-- +migrate Down
DROP TABLE domain_email;
DROP TABLE blocked_email;
DROP TABLE email;
