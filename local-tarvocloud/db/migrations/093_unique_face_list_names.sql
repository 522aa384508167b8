-- +migrate Up
CREATE UNIQUE INDEX face_list_name_unique_index ON face_list (name, owner_id) WHERE history_time IS NULL;

-- +migrate Down
DROP INDEX face_list_name_unique_index;
