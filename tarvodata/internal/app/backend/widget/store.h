#pragma once
// The statements on the table "widgets". A widget is live while it has no delete time. The
// look-up of one widget gives none, and no error, when no live row matches; a list that finds
// nothing is empty, and a change of a row that is not live changes nothing.
#include <optional>
#include <string>
#include <vector>

#include "tarvodata/internal/app/backend/widget/widget.h"

namespace db {
class Queryer;
}

namespace tarvodata::internal::app::backend::widget::store {

// A new row of w's id (a fresh one when w has none); sets w's ID to the stored row's.
core::Error createWidget(db::Queryer& q, Widget& w);
core::Error deleteWidget(db::Queryer& q, const std::string& id);
core::Result<std::vector<Widget>> getPredefinedWidgets(db::Queryer& q);
// With whether each is below its predefined widget's version; one predefined row per type is
// assumed, a second one makes the read fail.
core::Result<std::vector<Widget>> getUserWidgets(db::Queryer& q, const std::string& user_id);
core::Result<std::optional<Widget>> getWidgetByID(db::Queryer& q, const std::string& id);
// Empty texts, a zero version and absent properties keep what is stored.
core::Error updateWidget(db::Queryer& q, const Widget& w);
// The user's widgets, deleted ones too, take the texts, properties and version of their
// type's predefined widget.
core::Error updateWidgetsFromPresets(db::Queryer& q, const std::string& user_id);

}  // namespace tarvodata::internal::app::backend::widget::store
