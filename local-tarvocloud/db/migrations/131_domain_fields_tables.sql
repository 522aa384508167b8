-- +migrate Up
CREATE TABLE domain_fields (
    id bigserial PRIMARY KEY,
    name varchar(30) NOT NULL UNIQUE,
    type varchar(15) NOT NULL CONSTRAINT type_CHECK CHECK (type IN ('integer', 'string', 'float', 'boolean', 'dateTime', 'enum')),
    required boolean NOT NULL,
    enum_values text[] NULL,
    description varchar(255) NULL
);

CREATE TABLE domain_fields_values (
    id bigserial PRIMARY KEY,
    field_id integer NOT NULL REFERENCES domain_fields (id),
    domain_id bigint NOT NULL REFERENCES domain (id),
    value text NOT NULL
);
CREATE UNIQUE INDEX domain_fields_value_unique_index ON domain_fields_values (field_id, domain_id);

-- +migrate Down
DROP TABLE domain_fields_values;
DROP TABLE domain_fields;
