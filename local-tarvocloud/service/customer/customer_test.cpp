/*
 * Checks the site status machine, the node name format and the resource arithmetic against values
 * worked out by hand. Expected and Got turn the table's answer and the machine's answer into plain
 * text, so a target status, a refusal and an unexpected error can all be compared as strings. The
 * exhaustive test and the threaded test both rely on that pair of helpers. The resource tests take
 * their coefficients from Seeded, so the expected sums follow from the numbers there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/service/customer/machine.h"
#include "local-tarvocloud/service/customer/resources.h"

namespace local_tarvocloud::service::customer {
namespace {

// The empty string is a status in its own right: it is the one source from which "create" is
// allowed.
const std::vector<std::string> kStatuses = {"",          "creating", "active",  "not_created",  "error",
                                            "updating",  "deleting", "deleted", "deactivating", "not_active",
                                            "activating"};
const std::vector<std::string> kEvents = {"create",     "recreate", "update", "delete", "activate",
                                          "deactivate", "success",  "failed", "error"};

// Every allowed pair; anything missing is a refusal.
const std::map<std::pair<std::string, std::string>, std::string> kAllowed = {
    {{"", "create"}, "creating"},
    {{"creating", "success"}, "active"},
    {{"creating", "failed"}, "not_created"},
    {{"creating", "error"}, "error"},
    {{"not_created", "recreate"}, "creating"},
    {{"not_created", "delete"}, "deleted"},
    {{"active", "update"}, "updating"},
    {{"active", "delete"}, "deleting"},
    {{"active", "deactivate"}, "deactivating"},
    {{"active", "failed"}, "error"},
    {{"active", "error"}, "error"},
    {{"updating", "success"}, "active"},
    {{"updating", "failed"}, "active"},
    {{"updating", "error"}, "error"},
    {{"deleting", "success"}, "deleted"},
    {{"deleting", "error"}, "error"},
    {{"error", "delete"}, "deleting"},
    {{"deactivating", "success"}, "not_active"},
    {{"deactivating", "failed"}, "active"},
    {{"not_active", "activate"}, "activating"},
    {{"activating", "success"}, "active"},
    {{"activating", "failed"}, "not_active"},
    {{"activating", "error"}, "error"},
};

// The expected answer of a pair as text: the target, or "refused".
std::string Expected(const std::string& status, const std::string& event) {
  auto it = kAllowed.find({status, event});
  return it == kAllowed.end() ? "refused" : it->second;
}

// Takes the machine by non-const reference because a transition locks it and sets its current
// state.
std::string Got(SiteStatuses& m, const std::string& status, const std::string& event) {
  auto r = m.DoSiteStatusTransition(status, event);
  if (r.ok()) return *r;
  // Only the very refusal value counts as a refusal.
  return r.error() == ErrOperationNotAvailable ? "refused" : "other error: " + r.error().Message();
}

TEST(SiteMachine, EveryStatusAndEventGivesTheTable) {
  SiteStatuses m;
  std::vector<std::string> events = kEvents;
  // Lookups match the exact string, so an empty event, another letter case or an unknown word must
  // be refused even from "active", where "delete" itself is allowed.
  events.push_back("");
  events.push_back("Delete");
  events.push_back("bogus");
  std::vector<std::string> statuses = kStatuses;
  statuses.push_back("unknown");
  statuses.push_back("ACTIVE");
  for (const auto& s : statuses)
    for (const auto& e : events) EXPECT_EQ(Got(m, s, e), Expected(s, e)) << "status '" << s << "' event '" << e << "'";
}

TEST(SiteMachine, RefusalIsTheOneValueWithItsText) {
  SiteStatuses m;
  // No row has "deleted" as its source, so every event from it is refused.
  auto r = m.DoSiteStatusTransition("deleted", "delete");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error() == ErrOperationNotAvailable);
  EXPECT_EQ(r.error().Message(), "the operation is not available for the current site status");
}

TEST(SiteMachine, ConcurrentCallersAgreeWithTheTable) {
  // One machine is shared by all 16 threads. If setting the state and reading the result were not
  // under one lock, a thread could get the answer to another thread's status.
  SiteStatuses m;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // With 11 statuses and 9 events, which share no factor, and a step of 7 that shares none
        // with 9, any 99 consecutive values of i visit every pair once. The offset t makes the
        // threads work on different pairs at the same moment.
        const auto& s = kStatuses[(i + t) % kStatuses.size()];
        const auto& e = kEvents[(i * 7 + t) % kEvents.size()];
        if (Got(m, s, e) != Expected(s, e)) ++wrong;
      }
    });
  // Joining first makes the total final and keeps the captured locals alive for as long as the
  // threads use them.
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(SiteNodeName, TenLettersDomainAndSite) {
  std::regex re("^Node-[A-Za-z]{10}-7-42$");
  // Both names use the same ids, so only the random letters can make them differ.
  std::string a = CreateVmsNodeName(7, 42), b = CreateVmsNodeName(7, 42);
  EXPECT_TRUE(std::regex_match(a, re)) << a;
  EXPECT_TRUE(std::regex_match(b, re)) << b;
  EXPECT_NE(a, b);
}

// The coefficients the schema seeds.
model::SiteResources Seeded() {
  model::SiteResources r;
  r.CamWithFaceCpuMhz = 1265;
  r.CamWithTrackerCpuMhz = 726;
  r.CamWithEmdDetectorCpuMhz = 250;
  r.CamWithConstRecCpuMhz = 250;
  r.CamWithPeopleCounterCpuMhz = 2178;
  r.CamWithLPRDetectorCpuMhz = 2178;
  r.CamWithFaceArchOneDayGB = 35;
  r.CamWithTrackerArchOneDayGB = 35;
  r.CamWithEmdDetectorArchOneDayGB = 35;
  r.CamWithConstRecArchOneDayGB = 55;
  r.CamWithPeopleCounterArchOneDayGB = 55;
  r.CamWithLPRDetectorArchOneDayGB = 55;
  return r;
}

TEST(SiteResources, CountsGiveCpuArchiveAndSpan) {
  // CPU is 10 * 1265 + 5 * 726 = 16280, and the archive is (10 * 35 + 5 * 35) * 14 days = 7350.
  auto s = CalcResources(10, 5, 0, 0, 0, 0, 14, Seeded());
  EXPECT_EQ(s.CPUMHZ, 16280);
  EXPECT_EQ(s.ArchiveSize, 7350);
  EXPECT_EQ(s.PortSpan, 65);
  EXPECT_EQ(s.CPUPercent, 0);
  EXPECT_EQ(s.MemorySize, 0);

  // Each coefficient goes with its own count.
  auto one = CalcResources(1, 2, 3, 4, 5, 6, 1, Seeded());
  // Constant recording and the embedded detector both cost 250 here, so a mix-up of those two
  // shows only in the archive sum, where they cost 55 and 35.
  EXPECT_EQ(one.CPUMHZ, 1265 + 2 * 726 + 3 * 250 + 4 * 250 + 5 * 2178 + 6 * 2178);
  EXPECT_EQ(one.ArchiveSize, 35 + 2 * 35 + 3 * 55 + 4 * 35 + 5 * 55 + 6 * 55);

  // Zero days of archive empties the archive size but not the CPU need, which does not depend on
  // the depth.
  auto flat = CalcResources(10, 5, 3, 1, 1, 1, 0, Seeded());
  EXPECT_EQ(flat.ArchiveSize, 0);
  EXPECT_GT(flat.CPUMHZ, 0);
}

TEST(SiteResources, PortSpan) {
  // The cases fit two per camera plus 33, plus 2 once if there is any detector camera, with a
  // floor of 50. Nine recording cameras and one embedded detector give 20 + 33 + 2 = 55; face and
  // tracker together still add the 2 only once.
  struct Case {
    int64_t face, tracker, const_rec, emd, people, lpr, want;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, 50},   // no camera
      {0, 0, 8, 0, 0, 0, 50},   // 49 raised
      {0, 0, 9, 0, 0, 0, 51},   // constant recording alone adds no detector bonus
      {1, 0, 0, 0, 0, 0, 50},   // 37 raised
      {10, 5, 0, 0, 0, 0, 65},  // 30 + 2 + 30 + 3
      {0, 0, 0, 0, 0, 8, 51},   // a detector kind adds 2
      {0, 0, 0, 8, 0, 0, 51},  {0, 0, 0, 0, 8, 0, 51}, {0, 8, 0, 0, 0, 0, 51}, {0, 0, 9, 1, 0, 0, 55},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CalcPortSpan(c.face, c.tracker, c.const_rec, c.emd, c.people, c.lpr), c.want)
        << c.face << " " << c.tracker << " " << c.const_rec << " " << c.emd << " " << c.people << " " << c.lpr;
}

}  // namespace
}  // namespace local_tarvocloud::service::customer
