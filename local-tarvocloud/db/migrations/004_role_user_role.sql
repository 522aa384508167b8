-- +migrate Up
CREATE TABLE role (
    id bigserial PRIMARY KEY,
    create_time timestamp NOT NULL DEFAULT now(),
    create_user_id bigint NOT NULL REFERENCES users (id),
    name varchar(100) NOT NULL,
    domain_id bigint NOT NULL REFERENCES domain (id),
    CONSTRAINT role__domain_name_unique UNIQUE (domain_id, name)
);
CREATE INDEX role__domain_index ON role (domain_id);

CREATE TABLE user_role (
    id bigserial PRIMARY KEY,
    user_id bigint NOT NULL REFERENCES users (id),
    role_id bigint NOT NULL REFERENCES role (id),
    from_time timestamp NOT NULL DEFAULT now(),
    from_user_id bigint NOT NULL REFERENCES users (id),
    to_time timestamp NULL,
    to_user_id bigint NULL REFERENCES users (id),
    CONSTRAINT user_role__from_time_less_to_time CHECK (to_time IS NULL OR to_time > from_time)
);
CREATE INDEX user_role__user_index ON user_role (user_id);

-- Every existing domain gets an "admin" role held by its creator.
INSERT INTO role (create_time, create_user_id, name, domain_id)
SELECT d.create_time, d.create_user_id, 'admin', d.id FROM domain d;

INSERT INTO user_role (user_id, role_id, from_time, from_user_id)
SELECT d.create_user_id, r.id, d.create_time, d.create_user_id
FROM domain d JOIN role r ON r.domain_id = d.id AND r.name = 'admin';

-- +migrate Down
DROP TABLE user_role;
DROP TABLE role;
