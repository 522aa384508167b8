/*
 * Runs the same sample heads through FieldList and through Header, which serves as the reference,
 * and requires equal text once the hop-by-hop fields are gone. A second test looks up, joins,
 * drops and adds again on one small list.
 */
#include "platform/http/fields.h"

#include <gtest/gtest.h>

#include "platform/http/header.h"
#include "platform/http/header_check.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"

namespace {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// A head rewritten in place comes out as the same head rewritten through a Header: the same
// fields dropped, the same lines in the same order.
TEST(FieldList, RewritesAsAHeaderDoes) {
  // The third head's parentheses make a name no token, so its two spellings stay separate fields
  // and both checks refuse it.
  const std::vector<Fields> heads = {
      {{"host", "a"}, {"x-b", "1"}, {"X-A", "2"}, {"x-a", "3"}, {"Content-Type", "text/plain"}},
      {{"connection", "Connection, Upgrade"},
       {"Connection", "x-one, , X-TWO ,keep-alive"},
       {"X-One", "1"},
       {"x-two", "2"},
       {"X-Three", "3"},
       {"Keep-Alive", "300"},
       {"TE", "trailers"},
       {"Tea", "green"},
       {"Upgrade-Insecure-Requests", "1"},
       {"Transfer-Encoding", "chunked"}},
      {{"Weird(name)", "w"}, {"weird(name)", "v"}, {"X-Split", "a\r\nInjected: 1"}, {"Accept", "*/*"}},
  };
  // A head of many fields (past the few sorted in place), names repeating.
  std::vector<std::string> names;
  // 37 and 50 share no factor, so 200 entries give 50 names four times each, out of order: X-F0,
  // X-F37, X-F24, X-F11.
  for (int i = 0; i < 200; i++) names.push_back("X-F" + std::to_string((i * 37) % 50));
  Fields many;
  // Views are taken only once names is full, since growing it would move the strings.
  for (size_t i = 0; i < names.size(); i++) many.emplace_back(names[i], i % 2 ? "odd" : "even");
  std::vector<Fields> all = heads;
  all.push_back(many);
  for (const auto& head : all) {
    http::Header h;
    for (const auto& [k, v] : head) h.Add(k, std::string(v));
    http::RemoveHopHeaders(h);
    std::string want;
    http::AppendHeaderLines(want, h);

    http::FieldList f;
    f.Assign(head);
    f.DropHop();
    std::string got;
    f.AppendLines(got);
    EXPECT_EQ(got, want);
    // Only whether each side refuses is compared, not the message.
    EXPECT_EQ(static_cast<bool>(f.Check()), static_cast<bool>(http::CheckHeader(h)));
  }
}

TEST(FieldList, LooksUpJoinsAndDropsByCanonicalName) {
  http::FieldList f;
  // The temporary list dies here, but its views point at literals.
  f.Assign(Fields{{"x-forwarded-for", "10.0.0.1"}, {"Te", "deflate, Trailers"}, {"X-Forwarded-For", "10.0.0.2"}});
  std::string xff;
  EXPECT_TRUE(f.AppendJoined("X-Forwarded-For", xff));
  EXPECT_EQ(xff, "10.0.0.1, 10.0.0.2");
  EXPECT_EQ(f.Count("X-Forwarded-For"), 2u);
  EXPECT_TRUE(f.AnyHasToken("Te", "trailers"));
  EXPECT_FALSE(f.FirstHasToken("Te", "gzip"));
  f.Drop("X-Forwarded-For");
  EXPECT_FALSE(f.Has("X-Forwarded-For"));
  // First must pass over the two dropped values to find this one.
  f.Add("x-forwarded-for", "10.0.0.3");
  EXPECT_EQ(f.First("X-Forwarded-For")->value, "10.0.0.3");
}

}  // namespace
