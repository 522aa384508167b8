#pragma once
// The catalogue's seed data and entity migrations.
#include <string>
#include <vector>

#include "tarvodata/internal/pkg/engine/descriptor.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"

namespace tarvodata::internal::app::dictionary::schema::seed {

struct Field {
  std::string id;
  std::string name;
  pkg::engine::FieldDescriptor descriptor;
  // Empty: the field has no title in that language.
  std::string en, ru;
};

struct Translation {
  std::string field;  // the field's name
  std::string lang, value, vendor, text;
};

// The 82 fields of a fresh catalogue, and those later entity migrations add.
std::vector<Field> Fields();
std::vector<Field> LaterFields(int migration);
// The 408 value texts of a fresh catalogue.
std::vector<Translation> Translations();

// The entity migrations in running order, bound to db.
std::vector<pkg::postgres::Migration> EntityMigrations(std::shared_ptr<pkg::postgres::Postgres> db);

}  // namespace tarvodata::internal::app::dictionary::schema::seed
