-- +migrate Up
UPDATE face SET
    title = meta ->> 'title',
    department = meta ->> 'department',
    surname = meta ->> 'surname',
    additional_comment = meta ->> 'additionalComment',
    change_time = now();

-- +migrate Down
SELECT 1;
