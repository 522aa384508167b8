-- +migrate Up
CREATE TABLE lpr_list_share (
    id bigserial PRIMARY KEY,
    lpr_list_id bigint NOT NULL REFERENCES lpr_list (id),
    role varchar(15) NOT NULL CONSTRAINT role_type_CHECK CHECK (role IN ('view', 'add', 'edit')),
    user_id bigint NOT NULL REFERENCES users (id),
    from_user_id bigint NOT NULL REFERENCES users (id),
    from_time timestamp NOT NULL,
    to_user_id bigint NULL REFERENCES users (id),
    to_time timestamp NULL
);
CREATE UNIQUE INDEX lpr_list_share_unique_index ON lpr_list_share (lpr_list_id, user_id)
    WHERE to_user_id IS NULL AND to_time IS NULL;

-- +migrate Down
DROP TABLE lpr_list_share;
