-- +migrate Up
ALTER TABLE face ADD COLUMN face_list_vms_id varchar(64) NOT NULL DEFAULT uuid_generate_v4();

-- +migrate Down
ALTER TABLE face DROP COLUMN face_list_vms_id;
