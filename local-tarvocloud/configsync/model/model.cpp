#include "local-tarvocloud/configsync/model/model.h"

#include <set>

namespace local_tarvocloud::configsync::model {

std::string CFUnit::GetType() const {
  if (detector) return detector->GetType();
  if (archive) return archive->GetType();
  return "";
}

std::string CFUnit::GetUid() const {
  if (detector) return detector->GetUid();
  if (archive) return archive->GetUid();
  return "";
}

namespace {

bool Has(const GroupNode* n, std::string_view id, std::set<const GroupNode*>& seen) {
  if (!seen.insert(n).second) return false;
  if (n->GroupID == id) return true;
  for (const GroupNode* c : n->children) {
    if (Has(c, id, seen)) return true;
  }
  return false;
}

}  // namespace

bool GroupNode::HasChild(std::string_view group_id) const {
  std::set<const GroupNode*> seen;
  return Has(this, group_id, seen);
}

GroupNode* CFGroupTree::Node(const std::string& id) {
  auto& slot = nodes_[id];
  if (!slot) slot = std::make_unique<GroupNode>();
  return slot.get();
}

void CFGroupTree::Add(const CFGroup& g) {
  bool known = nodes_.contains(g.GroupID);
  GroupNode* n = Node(g.GroupID);
  if (!known || n->GroupID.empty() || n->Name.empty()) {
    n->GroupID = g.GroupID;
    n->Name = g.Name;
  }
  if (!g.Parent.empty()) {
    Node(g.Parent)->children.push_back(n);
  } else {
    root_ = n;
  }
}

GroupNode CFGroupTree::FindFirstLevel(const std::vector<std::string>& group_ids) const {
  if (root_ == nullptr) return GroupNode{};
  for (const auto& id : group_ids) {
    for (const GroupNode* c : root_->children) {
      if (c->HasChild(id)) return *c;
    }
  }
  return *root_;
}

}  // namespace local_tarvocloud::configsync::model
