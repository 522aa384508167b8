-- +migrate Up
CREATE TABLE face_list_share (
    id bigserial PRIMARY KEY,
    face_list_id bigint NOT NULL REFERENCES face_list (id),
    role varchar(15) NOT NULL CONSTRAINT role_type_CHECK CHECK (role IN ('view', 'add', 'edit')),
    user_id bigint NOT NULL REFERENCES users (id),
    from_user_id bigint NOT NULL REFERENCES users (id),
    from_time timestamp NOT NULL,
    to_user_id bigint NULL REFERENCES users (id),
    to_time timestamp NULL
);
CREATE UNIQUE INDEX face_list_share_unique_index ON face_list_share (face_list_id, user_id)
    WHERE to_user_id IS NULL AND to_time IS NULL;

-- +migrate Down
DROP TABLE face_list_share;
