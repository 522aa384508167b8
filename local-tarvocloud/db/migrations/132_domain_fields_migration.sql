-- +migrate Up
INSERT INTO domain_fields (name, type, required, enum_values) VALUES ('analytic', 'string', false, ARRAY['Basic', 'Standard', 'Advanced']);
INSERT INTO domain_fields (name, type, required, enum_values) VALUES ('contacts', 'string', false, NULL);
INSERT INTO domain_fields (name, type, required, enum_values) VALUES ('description', 'string', false, NULL);
INSERT INTO domain_fields (name, type, required, enum_values) VALUES ('expirationDate', 'dateTime', false, NULL);
INSERT INTO domain_fields (name, type, required, enum_values) VALUES ('name', 'string', true, NULL);
INSERT INTO domain_fields (name, type, required, enum_values) VALUES ('maxCamerasCount', 'integer', false, NULL);
INSERT INTO domain_fields (name, type, required, enum_values) VALUES ('storageDepth', 'integer', false, ARRAY['7', '14', '28']);

-- +migrate Down
DELETE FROM domain_fields WHERE name IN ('analytic', 'contacts', 'description', 'expirationDate', 'name', 'maxCamerasCount', 'storageDepth');
