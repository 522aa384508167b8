-- +migrate Up
CREATE TABLE uploaded_part (
    id bigserial PRIMARY KEY,
    file_info_id bigint NOT NULL REFERENCES file_info (id),
    parent_id bigint NOT NULL REFERENCES file_info (id),
    part_number bigint NOT NULL,
    CONSTRAINT uploaded_part__parent_id_part_number UNIQUE (parent_id, part_number)
);
CREATE INDEX uploaded_part__file_info_id_index ON uploaded_part (file_info_id);
CREATE INDEX uploaded_part__parent_id_index ON uploaded_part (parent_id);

-- +migrate Down
DROP TABLE uploaded_part;
