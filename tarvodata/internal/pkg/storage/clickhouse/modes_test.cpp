#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "tarvodata/internal/pkg/storage/clickhouse/client.h"
#include "testing/fakehttp/fakehttp.h"

namespace tarvodata::internal::pkg::storage::clickhouse {
namespace {

// The value is pasted in as raw JSON, so a string has to bring its own quotes: Serve passes
// "\"UTC\"" for a String but a bare 0 for a UInt8.
std::string One(std::string_view name, std::string_view type, std::string_view value) {
  return core::Sprintf(R"({"meta":[{"name":"%s","type":"%s"}],"data":[[%s]],"rows":1})", name, type, value);
}

// Answers as a server of that version and zone would; counts the CREATE statements.
void Serve(tctest::fakehttp::Server& s, std::string version = "18.16.1", std::string tz = "UTC") {
  // The handler runs long after Serve has returned, so it captures version and tz by value. The
  // first branch that matches the body wins.
  s.AnswerWith([=](const tctest::fakehttp::Seen& r) {
    tctest::fakehttp::Reply rep;
    if (r.body.find("version()") != std::string::npos)
      rep.body = One("version()", "String", "\"" + version + "\"");
    else if (r.body.find("timezone()") != std::string::npos)
      rep.body = One("timezone()", "String", "\"" + tz + "\"");
    else if (r.body.find("exists table") != std::string::npos)
      rep.body = One("result", "UInt8", "0");
    else if (r.body.starts_with("SELECT 1"))
      rep.body = One("1", "UInt8", "1");
    else if (r.body.starts_with("CREATE TABLE"))
      rep.body = "";
    else {
      // Whatever no branch knows is answered as a syntax error. The tests rely on this when they
      // send a misspelt "CREATE TABEL" or "SELEKT 1".
      rep.status = 500;
      rep.body = "Code: 62, e.displayText() = DB::Exception: Syntax error, e.what() = DB::Exception\n";
    }
    return rep;
  });
}

// Resolves whatever host it is asked for to the same list and counts the calls. The counter is
// held by pointer, so it has to outlive the client that got the resolver.
Resolver Fixed(std::vector<std::string> ips, int* calls) {
  return [ips, calls](std::string_view) -> core::Result<std::vector<std::string>> {
    (*calls)++;
    return ips;
  };
}

TEST(Modes, StandaloneClusterAndClusterDDL) {
  tctest::fakehttp::Server s;
  Serve(s);
  std::string url = "http://" + s.Addr() + "?database=d";
  std::string port = s.Addr().substr(s.Addr().find(':') + 1);
  int calls = 0;
  // Standalone mode counts the addresses, not the distinct ones: the same address twice is still
  // refused.
  auto two = NewEventsStorageClient(url, "standalone", {.resolver = Fixed({"127.0.0.1", "127.0.0.1"}, &calls)});
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(), "more than one instance resolved from url http://" + s.Addr() +
                                       "?database=d but ClickHouse mode is standalone");
  auto one = NewEventsStorageClient(url, "standalone", {.resolver = Fixed({"127.0.0.1"}, &calls)});
  ASSERT_TRUE(one.ok()) << one.error().Message();
  EXPECT_EQ((*one)->GetName(), "ClickHouse");
  EXPECT_EQ((*one)->ServerVersion(), "18.16.1");
  // 18.16.1 lies below the version from which IsModern says yes; ServerChecks below shows both
  // sides of that border.
  EXPECT_FALSE((*one)->Modern());
  // ClickHouse takes "?" as it stands, so the text comes back unchanged, where the PostgreSQL
  // client would write $1 and $2.
  EXPECT_EQ((*one)->SetVarsPlaceholders("a = ? AND b = ?", 2), "a = ? AND b = ?");

  // Three addresses: three replicas that differ from the URL in the host only, used in turn.
  auto three = NewEventsStorageClient(url, "cluster", {.resolver = Fixed({"127.0.0.1", "::1", "127.0.0.1"}, &calls)});
  ASSERT_TRUE(three.ok()) << three.error().Message();
  std::vector<std::string> bases;
  for (const auto& r : (*three)->Replicas()) bases.push_back(r.base + " " + r.database);
  // An IPv6 address needs brackets in a URL, or its colons would run into the port. The duplicate
  // address stays in the list as a replica of its own.
  EXPECT_EQ(bases, (std::vector<std::string>{"http://127.0.0.1:" + port + " d", "http://[::1]:" + port + " d",
                                             "http://127.0.0.1:" + port + " d"}));

  // The clients built above have raised the counter, so it starts again from zero. With
  // cluster-ddl it has to stay there: that mode leaves the distribution to the server and resolves
  // nothing itself.
  calls = 0;
  auto ddl = NewEventsStorageClient(url, "cluster-ddl", {.resolver = Fixed({"127.0.0.1"}, &calls)});
  ASSERT_TRUE(ddl.ok());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE((*ddl)->Replicas().empty());
  s.Clear();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the
  // statement went through.
  ASSERT_FALSE((*ddl)->CreateTable("events", "ReplicatedMergeTree", "CREATE TABLE IF NOT EXISTS events ON CLUSTER"));
  // One statement, no engine check.
  ASSERT_EQ(s.Count(), 1u);

  // In cluster mode the client itself takes a CREATE to each replica. Both replicas lead to the
  // same fake server here, so one CreateTable call has to show up there as two statements.
  auto twice = NewEventsStorageClient(url, "cluster", {.resolver = Fixed({"127.0.0.1", "127.0.0.1"}, &calls)});
  ASSERT_TRUE(twice.ok());
  s.Clear();
  ASSERT_FALSE((*twice)->CreateTable("events", "ReplicatedMergeTree", "CREATE TABLE IF NOT EXISTS events x"));
  int creates = 0;
  // The comparison adds 1 for a CREATE and 0 for other requests, such as checks sent along with
  // it.
  for (const auto& r : s.Requests()) creates += r.body.starts_with("CREATE TABLE");
  EXPECT_EQ(creates, 2);
  // A failing statement names the server's exception.
  auto err = (*one)->CreateTable("events", "MergeTree", "CREATE TABEL events");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "code: 62, message: DB::Exception: Syntax error");
}

TEST(Modes, ServerChecks) {
  tctest::fakehttp::Server s;
  // The version is one that the first test starts with, so the zone alone makes this start fail.
  Serve(s, "18.16.1", "Europe/Moscow");
  int calls = 0;
  auto c = NewEventsStorageClient("http://" + s.Addr(), "standalone", {.resolver = Fixed({"127.0.0.1"}, &calls)});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "ClickHouse server time zone is Europe/Moscow; the events store needs UTC");
  EXPECT_TRUE(IsModern("19.6.1"));
  EXPECT_TRUE(IsModern("23.8.1.1"));
  // The border runs between 19.5.9 and 19.6.1: a high last number does not make up for a lower
  // middle one.
  EXPECT_FALSE(IsModern("19.5.9"));
  EXPECT_FALSE(IsModern("18.16.1"));
  // A lifetime of 0 days asks for no TTL, so even a server without table TTLs passes. With 30 days
  // the same version is refused and 21.3.1 is accepted.
  EXPECT_FALSE(CheckTTL("18.16.1", 0));
  EXPECT_EQ(CheckTTL("18.16.1", 30).Message(),
            "ClickHouse 18.16.1 has no TTL for tables: set TARVODATA_EVENTS_RECORD_TTL_DAYS to 0 (it is 30)");
  EXPECT_FALSE(CheckTTL("21.3.1", 30));
  auto none = lookupIPs("127.0.0.1");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (std::vector<std::string>{"127.0.0.1"}));
  // The top-level domain "invalid" is reserved and never resolves, so this fails on a machine with
  // or without a network.
  EXPECT_FALSE(lookupIPs("no-such-host.invalid").ok());
}

TEST(Modes, AReplicaThatCannotBeReachedIsPassedOver) {
  tctest::fakehttp::Server s;
  Serve(s);
  std::string port = s.Addr().substr(s.Addr().find(':') + 1);
  int calls = 0;
  // Nothing listens on the first address at that port: the second answers, and stays in use.
  auto c = NewEventsStorageClient("http://ch.test:" + port, "cluster",
                                  {.resolver = Fixed({"127.0.0.2", "127.0.0.1"}, &calls)});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // GetConnection gives the base class, while the endpoint in use is known to the HTTP connection
  // alone. The pointer form of the cast yields null on a mismatch, which the next line turns into
  // a test failure.
  auto* conn = dynamic_cast<HTTPConnection*>(&(*c)->GetConnection());
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->endpoint().base, "http://127.0.0.1:" + port);
  // A server that answers with an exception is no reason to ask another.
  s.Clear();
  auto err = (*c)->GetConnection().Exec("SELEKT 1");
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(Unreachable(err.error()));
  // One request since Clear shows that the statement was not repeated at the other replica.
  // Repeating it there could run a statement twice.
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_EQ(conn->endpoint().base, "http://127.0.0.1:" + port);
  // None reachable: the start fails with the dial error, no password in it.
  auto none = NewEventsStorageClient("http://ch.test:" + port + "?password=secret", "cluster",
                                     {.resolver = Fixed({"127.0.0.2", "127.0.0.3"}, &calls)});
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(Unreachable(none.error())) << none.error().Message();
  EXPECT_EQ(none.error().Message().find("secret"), std::string::npos) << none.error().Message();
  // The words "dial tcp" inside a server's message do not make an error a failed connect.
  EXPECT_FALSE(Unreachable(core::errors::New("code: 60, message: dial tcp inside a message")));
  EXPECT_FALSE(Unreachable(nullptr));
}

// A listener on 127.0.0.2 at the port whose queue is full: a connection to it never opens.
class Silent {
 public:
  explicit Silent(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    // The chain stops at the first call that fails, so bind and listen never see a bad descriptor.
    // A backlog of 0 asks for the shortest queue, which a few connections fill.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 0) == 0;
    // Fill the queue without ever accepting.
    for (int i = 0; ok_ && i < 4; i++) {
      // Non-blocking, because connects beyond the queue's room would otherwise hang this loop just
      // as the client under test is meant to hang.
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The sockets stay open until the destructor: closing them early could give up the half-open
      // connects that keep the queue full.
      fillers_.push_back(c);
    }
    // The connects above return before their handshakes are through, so the kernel gets a moment
    // to fill the queue before the client tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~Silent() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  // The connecting ends that occupy the queue, owned by this object and closed by its destructor.
  std::vector<int> fillers_;
};

TEST(Modes, AReplicaThatDoesNotAnswerAConnectIsPassedOver) {
  tctest::fakehttp::Server s;
  Serve(s);
  int port = std::stoi(s.Addr().substr(s.Addr().find(':') + 1));
  // Created after the server, since it needs the port the server was given, and before the client,
  // which has to find the queue full at its first connect.
  Silent silent(port);
  ASSERT_TRUE(silent.ok());
  http::ClientOptions o = StatementClientOptions();
  // Only the connect limit is changed from the store's own options. With the usual 10 seconds the
  // test would wait that long for the silent address; now it moves on after 300 ms.
  o.connect_timeout = 300 * core::Millisecond;
  auto quick = std::make_shared<http::Client>(o);
  int calls = 0;
  auto c = NewEventsStorageClient("http://ch.test:" + std::to_string(port), "cluster",
                                  {.resolver = Fixed({"127.0.0.2", "127.0.0.1"}, &calls), .http = quick});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto* conn = dynamic_cast<HTTPConnection*>(&(*c)->GetConnection());
  ASSERT_NE(conn, nullptr);
  // The first address timed out, and the connection settled on the second one. A timed-out connect
  // therefore counts as unreachable, like a refused one.
  EXPECT_EQ(conn->endpoint().base, "http://127.0.0.1:" + std::to_string(port));
  // The store's own clients bound the connect, the silence and a statement without rows.
  EXPECT_EQ(StatementClientOptions().connect_timeout, 10 * core::Second);
  EXPECT_EQ(StatementClientOptions().idle_timeout, 60 * core::Second);
  EXPECT_EQ(DDLClientOptions().connect_timeout, 10 * core::Second);
  // A DDL statement may work for a long while before it answers, so it gets a limit on the whole
  // request, far above the 10 seconds for connecting.
  EXPECT_EQ(DDLClientOptions().timeout, 10 * core::Minute);
}

TEST(Modes, NoProxyOfTheEnvironmentIsUsed) {
  tctest::fakehttp::Server s;
  Serve(s);
  int calls = 0;
  // A proxy that takes no connection: a client that used it could not start.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // The client has to be built while the variables are set. They are removed before the outcome is
  // checked, because the environment belongs to the whole process and later tests would see them.
  auto c = NewEventsStorageClient("http://" + s.Addr(), "standalone", {.resolver = Fixed({"127.0.0.1"}, &calls)});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_TRUE(c.ok()) << c.error().Message();
}

// The server's side of a move: the rows' count, the table's mutations, and the state of the
// one the DELETE made ("m2"); another mutation ("m1") never finishes.
class Mutations final : public Connection {
 public:
  // Must hold at least one entry, as Query takes the last index from size() - 1. Each entry has
  // two values even when withReason is false; the second is then left unread.
  std::vector<std::vector<Value>> states;  // is_done, latest_fail_reason per poll; the last repeats
  // False plays a server whose mutation table lacks the latest_fail_reason column: Query then
  // leaves out both the column and its cell.
  bool withReason = true;
  int polls = 0;
  // Set by Exec and read by Query: m2 is listed only once a DELETE has been sent.
  bool deleted = false;
  std::vector<std::string> execs;
  // Records the statement and looks for DELETE anywhere in it, since ClickHouse writes a delete as
  // ALTER TABLE ... DELETE.
  core::Result<int64_t> Exec(std::string_view sql, std::span<const Value>) override {
    execs.emplace_back(sql);
    if (sql.find("DELETE") != std::string_view::npos) deleted = true;
    return int64_t{0};
  }
  // Tells the queries apart by their text, in this order: the row count, the list of mutations,
  // then the state of m2. Another text is an error, so a new query in MoveRows has to be added
  // here too.
  core::Result<ResultSet> Query(std::string_view sql, std::span<const Value>) override {
    ResultSet rs;
    if (sql.starts_with("SELECT count()")) {
      rs.columns = {"count()"};
      rs.rows = {{Value(uint64_t{5})}};
    } else if (sql.starts_with("SELECT mutation_id")) {
      rs.columns = {"mutation_id"};
      rs.rows = {{Value("m1")}};
      // A list taken before the DELETE shows m1, one taken after it shows m1 and m2. The
      // difference is how the move can find the mutation it has to wait for.
      if (deleted) rs.rows.push_back({Value("m2")});
    } else if (sql.find("mutation_id = 'm2'") != std::string_view::npos) {
      rs.columns = {"mutation_id", "is_done"};
      if (withReason) rs.columns.push_back("latest_fail_reason");
      // With three states, successive polls read entries 0, 1, 2, 2 and so on. A single state
      // therefore repeats for ever, which is what the "never done" case needs.
      auto st = states[std::min<size_t>(polls++, states.size() - 1)];
      std::vector<Value> row = {Value("m2"), st[0]};
      if (withReason) row.push_back(st[1]);
      rs.rows = {row};
    } else {
      return core::Errorf("unexpected %s", sql);
    }
    return rs;
  }
};

// Covers the ways a wait can end: done, failed with the server's reason, or out of time. As m1
// never finishes, a move that waited for the table's whole list would time out in the cases meant
// to succeed.
TEST(Moves, TheDeleteWaitsForItsOwnMutationOnly) {
  struct Case {
    const char* name;
    std::vector<std::vector<Value>> states;
    bool withReason;
    std::string error;  // empty: the move succeeds
  } cases[] = {
      {"done at the third look",
       {{Value(uint8_t{0}), Value("")}, {Value(uint8_t{0}), Value("")}, {Value(uint8_t{1}), Value("")}},
       true,
       ""},
      {"an older server without fail reasons",
       {{Value(uint8_t{0}), Value("")}, {Value(uint8_t{1}), Value("")}},
       false,
       ""},
      {"failing",
       {{Value(uint8_t{0}), Value("")}, {Value(uint8_t{0}), Value("Code: 241. Memory limit")}},
       true,
       "mutation m2 of table events failed: Code: 241. Memory limit"},
      {"never done", {{Value(uint8_t{0}), Value("")}}, true, "mutation m2 of table events not done after 200ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mutations conn;
    conn.states = c.states;
    conn.withReason = c.withReason;
    StatementBuilder b(false, false);
    // Short enough to let the "never done" case run into the limit; the same 200ms appears in its
    // expected text.
    b.SetMutationWait(200 * core::Millisecond);
    core::Error err = b.MoveRows(conn, "events", "events", {"a"}, {"b"}, "kind", "x");
    EXPECT_EQ(err ? err.Message() : "", c.error);
    // Two statements go out in the failing cases as well, because the failure is seen only after
    // the DELETE was sent.
    EXPECT_EQ(conn.execs.size(), 2u);
  }
}

TEST(Statements, ClickHouseTexts) {
  // The builders differ in their flags: the first adds the ON CLUSTER clause, the second, when
  // false, drops IF NOT EXISTS and IF EXISTS.
  StatementBuilder plain(false), cluster(true), old(false, false);
  auto show = [](const core::Result<std::string>& r) { return r.ok() ? *r : "err " + r.error().Message(); };
  // Json columns are kept as String. The two spaces after the table name are the place of the ON
  // CLUSTER clause, empty for this builder.
  EXPECT_EQ(show(plain.AddColumnStatement("Json", "x", "events", true)),
            "ALTER TABLE events  ADD COLUMN IF NOT EXISTS x Nullable(String)");
  EXPECT_EQ(show(plain.AddColumnStatement("UInt8", "x", "events", false)),
            "ALTER TABLE events  ADD COLUMN IF NOT EXISTS x UInt8");
  EXPECT_EQ(show(cluster.AddColumnStatement("UInt8", "x", "events", false)),
            "ALTER TABLE events ON CLUSTER '{cluster}' ADD COLUMN IF NOT EXISTS x UInt8");
  EXPECT_EQ(show(cluster.DropColumnStatement("x", "events")),
            "ALTER TABLE events ON CLUSTER '{cluster}' DROP COLUMN IF EXISTS x");
  EXPECT_EQ(show(old.AddColumnStatement("UUID", "x", "alerts", true)),
            "ALTER TABLE alerts  ADD COLUMN x Nullable(UUID)");
  EXPECT_EQ(show(old.DropColumnStatement("x", "alerts")), "ALTER TABLE alerts  DROP COLUMN x");
  // Without the IF clauses a repeated ALTER would fail, so this builder tells its caller to look
  // for the column first.
  EXPECT_TRUE(old.CheckThenAlter());
  EXPECT_FALSE(plain.CheckThenAlter());
  // The type becomes part of the statement's text, so it is held to the rules of an identifier,
  // and text that would extend the column definition is refused.
  EXPECT_EQ(show(plain.AddColumnStatement("UInt8) DEFAULT 1", "x", "events", false)),
            "err invalid identifier \"UInt8) DEFAULT 1\"");
  EXPECT_EQ(show(plain.MoveDataStatement("events", "events", {"a", "b"}, {"c", "d"}, "k", "it's\\")),
            "INSERT INTO events (c,d) SELECT a,b FROM events WHERE k='it\\'s\\\\'");
  // Moving rows is an INSERT, not DDL, so the cluster builder adds no ON CLUSTER here.
  EXPECT_EQ(show(cluster.MoveDataStatement("events", "events", {"a"}, {"c"}, "k", "faceAppeared")),
            "INSERT INTO events (c) SELECT a FROM events WHERE k='faceAppeared'");
}

}  // namespace
}  // namespace tarvodata::internal::pkg::storage::clickhouse
