// The group tree as cameras meet it: placeholders for parents listed late, several roots,
// looping parents, and the unit kinds.
#include "local-tarvocloud/configsync/model/model.h"

#include <gtest/gtest.h>

namespace local_tarvocloud::configsync::model {
namespace {

CFGroup G(std::string id, std::string name, std::string parent) {
  return CFGroup{.GroupID = std::move(id), .Name = std::move(name), .Parent = std::move(parent)};
}

std::string Top(const std::vector<CFGroup>& groups, const std::vector<std::string>& ids) {
  CFGroupTree t;
  for (const auto& g : groups) t.Add(g);
  GroupNode n = t.FindFirstLevel(ids);
  return n.GroupID + "/" + n.Name;
}

TEST(GroupTree, FirstLevelTable) {
  struct Case {
    std::string name;
    std::vector<CFGroup> groups;
    std::vector<std::string> ids;
    std::string want;
  };
  std::vector<CFGroup> tree = {G("root", "Root", ""), G("a", "A", "root"), G("a1", "A1", "a"), G("b", "B", "root")};
  std::vector<Case> cases = {
      {"no groups", {}, {"a"}, "/"},
      {"all groups have parents", {G("a", "A", "x"), G("b", "B", "a")}, {"b"}, "/"},
      {"camera below a top group", tree, {"a1"}, "a/A"},
      {"first id not in tree, second is", tree, {"zz", "b"}, "b/B"},
      {"first matching id wins", tree, {"b", "a1"}, "b/B"},
      {"root group itself", tree, {"root"}, "root/Root"},
      {"no group ids", tree, {}, "root/Root"},
      {"child listed before parent", {G("a1", "A1", "a"), G("a", "A", "root"), G("root", "Root", "")}, {"a1"}, "a/A"},
      {"last parentless group is root", {G("r1", "R1", ""), G("x", "X", "r1"), G("r2", "R2", "")}, {"x"}, "r2/R2"},
      {"parents that loop end the walk",
       {G("root", "Root", ""), G("a", "A", "root"), G("b", "B", "c"), G("c", "C", "b")},
       {"b"},
       "root/Root"},
      {"a top group inside a loop",
       {G("root", "Root", ""), G("a", "A", "root"), G("b", "B", "a"), G("a", "A", "b")},
       {"b"},
       "a/A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Top(c.groups, c.ids), c.want) << c.name;
}

TEST(GroupTree, PlaceholderTakesTheParentsNameOnce) {
  CFGroupTree t;
  t.Add(G("a", "A", "root"));
  t.Add(G("root", "Root", ""));
  t.Add(G("root", "Renamed", ""));
  ASSERT_NE(t.Root(), nullptr);
  EXPECT_EQ(t.Root()->Name, "Root");
  ASSERT_EQ(t.Root()->children.size(), 1u);
  EXPECT_EQ(t.Root()->children[0]->GroupID, "a");
}

TEST(Units, TypesAndUids) {
  CFUnit a{.archive = CFArchive{.VmsUid = "ar"}};
  CFUnit d{.detector = CFDetector{.VmsUid = "de", .Type = "AppDataDetector"}};
  EXPECT_EQ(a.GetType(), "MultimediaStorage");
  EXPECT_EQ(a.GetUid(), "ar");
  EXPECT_EQ(d.GetType(), "AppDataDetector");
  EXPECT_EQ(d.GetUid(), "de");
  EXPECT_EQ(CFUnit{}.GetType(), "");
}

}  // namespace
}  // namespace local_tarvocloud::configsync::model
