/*
 * Carries a widget call through two layers: the repository methods hand the pool's connection to
 * the SQL functions in store, and the service methods call the repository and put the name of the
 * failed step in front of its error. Update and delete first go through checkOwner, which reads
 * the stored row and decides by the owner found there, not by anything the caller says about the
 * widget. The two error values are what callers test a refusal against.
 */
#include "tarvodata/internal/app/backend/widget/widget.h"

#include "platform/core/fmt.h"
#include "tarvodata/internal/app/backend/widget/store.h"

namespace tarvodata::internal::app::backend::widget {

// checkOwner returns this value bare, so a caller may compare it with ==.
const core::Error ErrWidgetNotFound = core::errors::New("widget not found");
// checkOwner returns this one inside a longer message through %w, so it has to be looked for with
// errors::Is.
const core::Error ErrWidgetOperationNotAllowed = core::errors::New("widget operation not allowed");

core::Result<std::string> ConvertToJSONB(const json::Value& v) { return json::TryMarshal(v); }

core::Error PostgresRepository::CreateWidget(const ctx::Context&, Widget& w) {
  return store::createWidget(db_->GetConnection(), w);
}

core::Error PostgresRepository::DeleteWidget(const ctx::Context&, const std::string& id) {
  return store::deleteWidget(db_->GetConnection(), id);
}

core::Result<std::vector<Widget>> PostgresRepository::GetPredefinedWidgets(const ctx::Context&) {
  return store::getPredefinedWidgets(db_->GetConnection());
}

core::Result<std::vector<Widget>> PostgresRepository::GetUserWidgets(const ctx::Context&, const std::string& user_id) {
  return store::getUserWidgets(db_->GetConnection(), user_id);
}

core::Result<std::optional<Widget>> PostgresRepository::GetWidgetByID(const ctx::Context&, const std::string& id) {
  return store::getWidgetByID(db_->GetConnection(), id);
}

core::Error PostgresRepository::UpdateWidget(const ctx::Context&, const Widget& w) {
  return store::updateWidget(db_->GetConnection(), w);
}

core::Error PostgresRepository::UpdateWidgetsFromPresets(const ctx::Context&, const std::string& user_id) {
  return store::updateWidgetsFromPresets(db_->GetConnection(), user_id);
}

// w is a copy: the repository writes the stored ID into it and the copy is returned, while the
// caller's own widget keeps the ID it had.
core::Result<Widget> Service::CreateWidget(const ctx::Context& c, Widget w) {
  if (auto e = repo_->CreateWidget(c, w)) return core::Errorf("failed to create widget: %w", e);
  return w;
}

// An empty error means the change is allowed. predefined_format needs one %w, or errors::Is no
// longer finds the refusal in the result.
core::Error Service::checkOwner(const ctx::Context& c, const std::string& id, const std::string& user_id,
                                const char* predefined_format) {
  auto stored = repo_->GetWidgetByID(c, id);
  if (!stored.ok()) return core::Errorf("failed to fetch widget: %w", stored.error());
  if (!*stored) return ErrWidgetNotFound;
  // Has to come before the comparison below, which dereferences UserID.
  if (!(*stored)->UserID) return core::Errorf(predefined_format, ErrWidgetOperationNotAllowed);
  if (*(*stored)->UserID != user_id)
    return core::Errorf("widget not belongs to user: %w", ErrWidgetOperationNotAllowed);
  return nullptr;
}

core::Error Service::UpdateWidget(const ctx::Context& c, const Widget& w) {
  // A widget without UserID is checked as user "", which differs from an owner such as "1111..."
  // and is refused.
  TC_CHECK(checkOwner(c, w.ID, w.UserID.value_or(""), "update failed, widget if predefined: %w"));
  if (auto e = repo_->UpdateWidget(c, w)) return core::Errorf("failed to update widget: %w", e);
  return nullptr;
}

core::Error Service::DeleteWidget(const ctx::Context& c, const std::string& id, const std::string& user_id) {
  TC_CHECK(checkOwner(c, id, user_id, "delete failed, widget if predefined: %w"));
  if (auto e = repo_->DeleteWidget(c, id)) return core::Errorf("failed to delete widget: %w", e);
  return nullptr;
}

core::Result<std::vector<Widget>> Service::GetPredefinedWidgets(const ctx::Context& c) {
  auto l = repo_->GetPredefinedWidgets(c);
  if (!l.ok()) return core::Errorf("failed to fetch predefined widgets list: %w", l.error());
  return l;
}

core::Result<std::vector<Widget>> Service::GetUserWidgets(const ctx::Context& c, const std::string& user_id) {
  auto l = repo_->GetUserWidgets(c, user_id);
  if (!l.ok()) return core::Errorf("failed to fetch user widgets list: %w", l.error());
  return l;
}

core::Error Service::UpdateWidgetsFromPresets(const ctx::Context& c, const std::string& user_id) {
  if (auto e = repo_->UpdateWidgetsFromPresets(c, user_id))
    return core::Errorf("failed to update widgets from presets: %w", e);
  return nullptr;
}

}  // namespace tarvodata::internal::app::backend::widget
