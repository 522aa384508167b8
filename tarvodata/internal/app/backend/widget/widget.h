#pragma once
// Widgets the analytics clients show: a row without user is the predefined widget of its type,
// a row with one that user's own copy. A user's widget needs an update while its version is
// below its predefined widget's. Rows are deleted softly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/core.h"
#include "platform/ctx/ctx.h"
#include "platform/json/json.h"
#include "tarvodata/internal/pkg/postgres/postgres.h"

namespace tarvodata::internal::app::backend::widget {

struct Widget {
  std::string ID;
  std::optional<std::string> UserID;  // none for a predefined widget
  std::string Name;
  std::string Description;
  std::string Type;
  json::Value Properties;  // read back as the stored JSON text
  int64_t Version = 0;
  bool NeedUpdate = false;
};

// "widget not found"
extern const core::Error ErrWidgetNotFound;
// "widget operation not allowed"
extern const core::Error ErrWidgetOperationNotAllowed;

// The id of the one predefined widget the first release ships.
inline constexpr const char* kVisitorsNowID = "e33b611c-6215-46bf-a05f-add788c4ebef";

class Repository {
 public:
  virtual ~Repository() = default;
  // Sets the widget's ID to the stored row's.
  virtual core::Error CreateWidget(const ctx::Context& c, Widget& w) = 0;
  virtual core::Error DeleteWidget(const ctx::Context& c, const std::string& id) = 0;
  virtual core::Result<std::vector<Widget>> GetPredefinedWidgets(const ctx::Context& c) = 0;
  virtual core::Result<std::vector<Widget>> GetUserWidgets(const ctx::Context& c, const std::string& user_id) = 0;
  virtual core::Result<std::optional<Widget>> GetWidgetByID(const ctx::Context& c, const std::string& id) = 0;
  // Empty texts, a zero version and absent properties keep what is stored.
  virtual core::Error UpdateWidget(const ctx::Context& c, const Widget& w) = 0;
  virtual core::Error UpdateWidgetsFromPresets(const ctx::Context& c, const std::string& user_id) = 0;
};

// The store's statements (store.h) on the program's pool, each one on its own.
class PostgresRepository final : public Repository {
 public:
  explicit PostgresRepository(std::shared_ptr<pkg::postgres::Postgres> db) : db_(std::move(db)) {}
  core::Error Migrate();

  core::Error CreateWidget(const ctx::Context& c, Widget& w) override;
  core::Error DeleteWidget(const ctx::Context& c, const std::string& id) override;
  core::Result<std::vector<Widget>> GetPredefinedWidgets(const ctx::Context& c) override;
  core::Result<std::vector<Widget>> GetUserWidgets(const ctx::Context& c, const std::string& user_id) override;
  core::Result<std::optional<Widget>> GetWidgetByID(const ctx::Context& c, const std::string& id) override;
  core::Error UpdateWidget(const ctx::Context& c, const Widget& w) override;
  core::Error UpdateWidgetsFromPresets(const ctx::Context& c, const std::string& user_id) override;

 private:
  std::shared_ptr<pkg::postgres::Postgres> db_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}
  core::Result<Widget> CreateWidget(const ctx::Context& c, Widget w);
  // w carries the id to change, the acting user as UserID and the new values.
  core::Error UpdateWidget(const ctx::Context& c, const Widget& w);
  core::Error DeleteWidget(const ctx::Context& c, const std::string& id, const std::string& user_id);
  core::Result<std::vector<Widget>> GetPredefinedWidgets(const ctx::Context& c);
  core::Result<std::vector<Widget>> GetUserWidgets(const ctx::Context& c, const std::string& user_id);
  core::Error UpdateWidgetsFromPresets(const ctx::Context& c, const std::string& user_id);

 private:
  // The stored widget when the user may change it.
  core::Error checkOwner(const ctx::Context& c, const std::string& id, const std::string& user_id,
                         const char* predefined_format);
  std::shared_ptr<Repository> repo_;
};

// Any JSON value as the text of a jsonb column (an absent value is the JSON null).
core::Result<std::string> ConvertToJSONB(const json::Value& v);

}  // namespace tarvodata::internal::app::backend::widget
