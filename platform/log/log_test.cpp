/*
 * Checks exact log lines and the files left on disk, with time held still by a clock that most
 * tests set by hand. Logger tests send entries through a formatter into a memory sink and compare
 * the text kept there. File tests work in a directory of their own, write against a size limit,
 * then look at the names and contents that result. Expected times are literals, so both groups
 * need the zone pinned before each test. A Write result that converts to true is a failure, which
 * is why success is asserted with ASSERT_FALSE.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/core/go.h"
#include "platform/log/rotate.h"

namespace logging {
namespace {

namespace fs = std::filesystem;

// Time moves only through Set and Advance, so timestamps and rotated file names can be written out
// as literals. Sleep returns at once and leaves the time as it was.
class FixedClock : public core::Clock {
 public:
  explicit FixedClock(core::Time t) : t_(t) {}
  core::Time Now() const override { return t_; }
  bool Sleep(core::Duration, std::stop_token) const override { return true; }
  void Set(core::Time t) { t_ = t; }
  void Advance(core::Duration d) { t_ = t_.Add(d); }

 private:
  core::Time t_;
};

// Log lines show local time; pin the zone so expectations are fixed.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // tzset makes the C library read TZ again. Running this before each test also undoes the zone
    // that LocalZone leaves set.
    tzset();
  }
};

// The logger keeps the clock as a plain pointer, so the clock must outlive it and every copy. The
// default threshold, kTrace, is the highest level value and lets all levels through, so format
// tests need not think about filtering.
Logger MemLogger(std::shared_ptr<MemorySink> sink, core::Clock* clock, Level level = Level::kTrace,
                 std::shared_ptr<const Formatter> f = NewJSONFormatter()) {
  Options o;
  o.level = level;
  o.clock = clock;
  o.outputs.push_back(Output{sink, f});
  return Logger(std::move(o));
}

TEST_F(LogTest, ParseLevel) {
  struct Case {
    std::string_view in;
    std::optional<Level> want;
  } cases[] = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug}, {"Warn", Level::kWarning}, {"warning", Level::kWarning},
      {"panic", Level::kPanic}, {"TRACE", Level::kTrace}, {"info", Level::kInfo},    {"verbose", std::nullopt},
      {"", std::nullopt},       {"debug ", std::nullopt},
  };
  // Case is ignored but blanks are not trimmed: "debug " with its trailing space gives no level,
  // just as the empty string does.
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
  EXPECT_EQ(ParseLevelOr("verbose"), Level::kWarning);
  EXPECT_EQ(LevelName(Level::kWarning), "warning");
}

TEST_F(LogTest, JSONLineFormat) {
  auto sink = std::make_shared<MemorySink>();
  // 120000000 ns is 120 ms, printed as ".12" because trailing zeros of the fraction are dropped.
  FixedClock clock(core::Time::Date(2021, 3, 4, 5, 6, 7, 120000000));
  Logger l = MemLogger(sink, &clock);
  struct Case {
    std::function<void()> log;
    std::string want;
  } cases[] = {
      {[&] { l.Info("hello"); }, R"({"level":"info","msg":"hello","time":"2021-03-04T05:06:07.12"})"},
      {[&] { l.With("zeta", 1).With("alpha", "a").Debug("m"); },
       R"({"alpha":"a","level":"debug","msg":"m","time":"2021-03-04T05:06:07.12","zeta":1})"},
      // Fields named like the entry's own keys move under "fields.".
      {[&] { l.With("msg", "mine").With("time", 5).With("level", true).Warn("m"); },
       R"({"fields.level":true,"fields.msg":"mine","fields.time":5,"level":"warning","msg":"m","time":"2021-03-04T05:06:07.12"})"},
      {[&] { l.WithError(core::errors::New("boom <x>")).Error("failed"); },
       R"({"error":"boom \u003cx\u003e","level":"error","msg":"failed","time":"2021-03-04T05:06:07.12"})"},
      {[&] {
         // Covers the value kinds whose JSON form is easy to get wrong: a duration becomes its
         // nanosecond count (2 s gives 2000000000), the largest uint64_t keeps all its digits,
         // exponents are written as 1e+21 and 1e-7, and raw JSON goes in unquoted.
         l.WithFields({{"f", 0.5},
                       {"big", 1e21},
                       {"tiny", 1e-7},
                       {"n", nullptr},
                       {"d", core::Second * 2},
                       {"u", uint64_t{18446744073709551615u}},
                       {"raw", RawJSON{R"({"a":[1,2]})"}}})
             .Trace("t");
       },
       R"({"big":1e+21,"d":2000000000,"f":0.5,"level":"trace","msg":"t","n":null,"raw":{"a":[1,2]},"time":"2021-03-04T05:06:07.12","tiny":1e-7,"u":18446744073709551615})"},
      {[&] { l.Info("line\nbreak \"q\" \xff \xe2\x80\xa8 &"); },
       R"({"level":"info","msg":"line\nbreak \"q\" \ufffd \u2028 \u0026","time":"2021-03-04T05:06:07.12"})"},
  };
  for (auto& c : cases) {
    // The sink gathers every line it is given, so it is emptied before each case to compare one
    // line alone.
    sink->Clear();
    c.log();
    EXPECT_EQ(sink->Text(), c.want + "\n");
  }
}

TEST_F(LogTest, TimeFraction) {
  auto sink = std::make_shared<MemorySink>();
  FixedClock clock(core::Time::Date(2020, 1, 1, 12, 0, 0, 0));
  Logger l = MemLogger(sink, &clock);
  // The fraction is cut to milliseconds, not rounded: 999999999 ns gives ".999" and does not carry
  // into the next second.
  struct Case {
    int nsec;
    std::string want;
  } cases[] = {{0, "2020-01-01T12:00:00"},
               {1, "2020-01-01T12:00:00"},  // below a millisecond: no fraction
               {100000000, "2020-01-01T12:00:00.1"},
               {123456789, "2020-01-01T12:00:00.123"},
               {999999999, "2020-01-01T12:00:00.999"}};
  for (const auto& c : cases) {
    sink->Clear();
    clock.Set(core::Time::Date(2020, 1, 1, 12, 0, 0, c.nsec));
    l.Info("x");
    EXPECT_NE(sink->Text().find("\"time\":\"" + c.want + "\""), std::string::npos) << sink->Text();
  }
}

TEST_F(LogTest, LocalZone) {
  // Moscow is three hours ahead of UTC, so 05:06:07 must be printed as 08:06:07. The default JSON
  // format leaves the offset out; kRFC3339 adds "+03:00".
  setenv("TZ", "Europe/Moscow", 1);
  tzset();
  auto sink = std::make_shared<MemorySink>();
  FixedClock clock(core::Time::Date(2021, 3, 4, 5, 6, 7));
  MemLogger(sink, &clock).Info("x");
  MemLogger(sink, &clock, Level::kInfo, NewJSONFormatter(TimeFormat::kRFC3339)).Info("x");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"time\":\"2021-03-04T08:06:07\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"time\":\"2021-03-04T08:06:07+03:00\""), std::string::npos) << lines[1];
}

TEST_F(LogTest, TextLineFormat) {
  auto sink = std::make_shared<MemorySink>();
  FixedClock clock(core::Time::Date(2021, 3, 4, 5, 6, 7));
  Logger l = MemLogger(sink, &clock, Level::kTrace, NewTextFormatter());
  // The time is quoted because a colon is outside the unquoted set. An empty message leaves out
  // the msg key altogether, while an empty field value still prints its key, as in "empty=".
  // Renamed fields sort under their new name, so "fields.msg" comes after "empty".
  struct Case {
    std::function<void()> log;
    std::string want;
  } cases[] = {
      {[&] { l.Info("started"); }, R"(time="2021-03-04T05:06:07Z" level=info msg=started)"},
      {[&] { l.With("b", "two words").With("a", "x/y@z^1+2").Warn("has blanks"); },
       R"(time="2021-03-04T05:06:07Z" level=warning msg="has blanks" a=x/y@z^1+2 b="two words")"},
      {[&] { l.With("d", core::Millisecond * 1500).With("e", core::errors::New("bad \"x\"")).Error(""); },
       R"(time="2021-03-04T05:06:07Z" level=error d=1.5s e="bad \"x\"")"},
      {[&] { l.With("msg", "m").With("empty", "").Debug("x"); },
       R"(time="2021-03-04T05:06:07Z" level=debug msg=x empty= fields.msg=m)"},
  };
  for (auto& c : cases) {
    sink->Clear();
    c.log();
    EXPECT_EQ(sink->Text(), c.want + "\n");
  }
}

TEST_F(LogTest, LevelThreshold) {
  auto sink = std::make_shared<MemorySink>();
  FixedClock clock(core::Time::Date(2021, 1, 1));
  Logger l = MemLogger(sink, &clock, Level::kWarning);
  int formatted = 0;
  // Counts how often it is turned into text, which reveals whether a call below the threshold
  // still paid for formatting.
  struct Counted {
    int* n;
    std::string String() const {
      ++*n;
      return "v";
    }
  };
  l.Info("dropped");
  l.Debugf("dropped %v", Counted{&formatted});
  l.Warnf("kept %v", Counted{&formatted});
  l.Error("kept");
  EXPECT_EQ(formatted, 1);  // a disabled call never formats
  EXPECT_EQ(sink->Lines().size(), 2u);
  Logger child = l.With("a", 1);
  // SetLevel on the child changes the level in the core it shares with l, so the debug call on l
  // below now passes and becomes the third line.
  child.SetLevel(Level::kDebug);  // the threshold is shared with every copy
  l.Debug("now kept");
  EXPECT_EQ(sink->Lines().size(), 3u);
  // A default logger has no core, so even the most severe level is disabled.
  EXPECT_FALSE(Logger().Enabled(Level::kPanic));
}

TEST_F(LogTest, WithReplacesAndDoesNotTouchParent) {
  auto sink = std::make_shared<MemorySink>();
  FixedClock clock(core::Time::Date(2021, 1, 1));
  Logger base = MemLogger(sink, &clock).With("k", 1);
  Logger child = base.With("k", 2).With("j", 3);
  EXPECT_EQ(base.Fields().size(), 1u);
  ASSERT_EQ(child.Fields().size(), 2u);
  // Fields are sorted by key, so "j" is at index 0 and the replaced "k" at index 1. Equality also
  // compares the kind, so the expected value must be a signed integer too.
  EXPECT_EQ(child.Fields()[1].value, Value(2));
}

class FailingSink : public Sink {
 public:
  core::Error Write(std::string_view) override { return core::errors::New("disk full"); }
};

TEST_F(LogTest, FailedOutputDropsTheRestOnlyWhenAsked) {
  auto mem = std::make_shared<MemorySink>();
  FixedClock clock(core::Time::Date(2021, 1, 1));
  auto json = NewJSONFormatter();
  Options cloud;
  cloud.clock = &clock;
  // The third member is stop_on_failure. Outputs are served in order, so the failing sink has to
  // come first for its error to keep the entry from the memory sink.
  cloud.outputs = {Output{std::make_shared<FailingSink>(), json, true}, Output{mem, json}};
  Logger(cloud).Info("x");
  EXPECT_TRUE(mem->Lines().empty());

  Options hook;
  hook.clock = &clock;
  // With stop_on_failure false the error is only reported, under the given prefix, and the memory
  // sink still receives its line.
  hook.outputs = {Output{std::make_shared<FailingSink>(), NewTextFormatter(), false, "Failed to fire hook: "},
                  Output{mem, json}};
  Logger(hook).Info("x");
  EXPECT_EQ(mem->Lines().size(), 1u);
}

TEST_F(LogTest, RequestIDFromContext) {
  auto sink = std::make_shared<MemorySink>();
  FixedClock clock(core::Time::Date(2021, 1, 1));
  Logger l = MemLogger(sink, &clock);
  ctx::Context c = ctx::Context::Background().WithValue(kRequestIDKey, std::string("abc"));
  WithRequestID(c, l).Info("x");
  WithRequestID(ctx::Context::Background(), l).Info("y");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"xRequestId\":\"abc\""), std::string::npos);
  EXPECT_EQ(lines[1].find("xRequestId"), std::string::npos);
  // c carries a request id but no logger. FromContext returns the stored logger with just its own
  // "who" field, without adding the request id, and asking c itself yields the fallback.
  ctx::Context withl = WithLogger(c, l.With("who", "ctx"));
  EXPECT_EQ(FromContext(withl, Logger()).Fields().size(), 1u);
  EXPECT_TRUE(FromContext(c, l).Fields().empty());
}

TEST_F(LogTest, ThreadFailureIsLogged) {
  auto sink = std::make_shared<MemorySink>();
  FixedClock clock(core::Time::Date(2021, 1, 1));
  InstallThreadFailureHandler(MemLogger(sink, &clock));
  {
    // The returned thread object joins when this block ends, so the failure has been logged before
    // the lines are read.
    auto t = core::Spawn("worker-1", [](std::stop_token) { core::Panic("broken invariant"); });
  }
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"error\":\"broken invariant\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"thread\":\"worker-1\""), std::string::npos);
  EXPECT_NE(lines[0].find("\"level\":\"error\""), std::string::npos);
  // The installed logger is kept until replaced and points to the local clock, so the handler is
  // reset before that clock goes away.
  core::SetThreadFailureHandler(nullptr);
}

TEST_F(LogTest, PanicWritesThenRaises) {
  auto sink = std::make_shared<MemorySink>();
  FixedClock clock(core::Time::Date(2021, 1, 1));
  Logger l = MemLogger(sink, &clock);
  EXPECT_THROW(l.Panic("bad"), core::PanicError);
  EXPECT_EQ(sink->Lines().size(), 1u);
}

TEST_F(LogTest, FatalWritesThenExits) {
  // The statement runs in a child process, whose memory the parent cannot see. The entry therefore
  // goes to standard error, which the test framework captures and matches against the pattern. No
  // exit function is set, so the default one must end the process with status 1.
  EXPECT_EXIT(
      {
        Options o;
        o.level = Level::kInfo;
        o.outputs.push_back(Output{Stderr(), NewJSONFormatter()});
        Logger(o).Fatal("the end");
      },
      ::testing::ExitedWithCode(1), "\"msg\":\"the end\"");
}

// ---------------------------------------------------------------------------------------------
// Rotating file

class RotateTest : public LogTest {
 protected:
  // The process id and test name keep runs from sharing a directory. It is removed but not created
  // here, so a test that needs it beforehand must create it.
  void SetUp() override {
    LogTest::SetUp();
    dir_ = fs::temp_directory_path() / ("rotate-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Lists one level only, and a subdirectory counts as an entry. The directory must exist, or the
  // iterator throws.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string Read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(RotateTest, RotatedName) {
  // The last argument is a zone offset of three hours. Rotated names use UTC, so 05:06:07 at
  // +03:00 becomes 02-06-07, and the milliseconds always take three digits.
  EXPECT_EQ(RotatedName("/x/backend-host.log", core::Time::Date(2021, 3, 4, 5, 6, 7, 8000000, 3 * 3600)),
            "/x/backend-host-2021-03-04T02-06-07.008.log");
  EXPECT_EQ(RotatedName("data.log", core::Time::Date(2021, 12, 31, 23, 59, 59)), "data-2021-12-31T23-59-59.000.log");
}

TEST_F(RotateTest, OpensLazilyAppendsAndRotatesBeforeOverflow) {
  FixedClock clock(core::Time::Date(2021, 3, 4, 5, 6, 7, 123000000));
  RotatingFile f({.path = (dir_ / "sub" / "backend.log").string(),
                  .max_bytes = 10,
                  .max_backups = 20,
                  .max_age = core::Hour * 24 * 28,
                  .clock = &clock});
  EXPECT_FALSE(fs::exists(dir_));  // nothing happens before the first write
  ASSERT_FALSE(f.Write("12345"));
  ASSERT_FALSE(f.Write("67890"));  // exactly the maximum: no rotation
  EXPECT_EQ(Files(), std::set<std::string>{"sub"});
  // The file holds 10 bytes, so one more would make 11. It is renamed first and the new byte
  // starts a fresh file, which keeps each write whole in one file.
  ASSERT_FALSE(f.Write("a"));
  auto names = std::set<std::string>();
  for (const auto& e : fs::directory_iterator(dir_ / "sub")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"backend.log", "backend-2021-03-04T05-06-07.123.log"}));
  EXPECT_EQ(Read(dir_ / "sub" / "backend-2021-03-04T05-06-07.123.log"), "1234567890");
  EXPECT_EQ(Read(dir_ / "sub" / "backend.log"), "a");

  // 11 bytes cannot fit even in an empty file of 10, so the write is refused with an error rather
  // than split.
  core::Error err = f.Write("01234567890");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write length 11 exceeds maximum file size 10");
}

TEST_F(RotateTest, AppendsToExistingFile) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "a.log") << "12345678"; }
  FixedClock clock(core::Time::Date(2021, 1, 1));
  RotatingFile f({.path = (dir_ / "a.log").string(), .max_bytes = 10, .clock = &clock});
  ASSERT_FALSE(f.Write("9"));
  EXPECT_EQ(Read(dir_ / "a.log"), "123456789");
  // The 8 bytes found on opening count towards the limit: 8 + 1 = 9 fitted, but 9 + 2 = 11 does
  // not, so the file is rotated.
  ASSERT_FALSE(f.Write("xy"));  // would pass 10 bytes
  EXPECT_EQ(Read(dir_ / "a.log"), "xy");
  EXPECT_EQ(Files().size(), 2u);
}

TEST_F(RotateTest, KeepsNewestBackupsAndDropsOldOnes) {
  FixedClock clock(core::Time::Date(2021, 3, 1));
  RotatingFile f({.path = (dir_ / "c.log").string(),
                  .max_bytes = 4,
                  .max_backups = 20,
                  .max_age = core::Hour * 24 * 28,
                  .clock = &clock});
  // 21 rotations: the oldest rotated file goes once 21 exist.
  for (int i = 0; i < 22; ++i) {
    // Each write fills the file, so every write but the first rotates. Write i happens at second
    // i, giving names from 00-00-01 to 00-00-21; keeping 20 removes only the first.
    ASSERT_FALSE(f.Write("abcd"));
    clock.Advance(core::Second);
  }
  auto files = Files();
  EXPECT_EQ(files.size(), 21u);  // the live file and 20 rotated
  EXPECT_EQ(files.count("c-2021-03-01T00-00-01.000.log"), 0u);
  EXPECT_EQ(files.count("c-2021-03-01T00-00-02.000.log"), 1u);

  // Rotated files older than the age limit go at the next rotation; unrelated files stay.
  { std::ofstream(dir_ / "c-2021-01-01T00-00-00.000.log") << "old"; }
  { std::ofstream(dir_ / "other-2021-01-01T00-00-00.000.log") << "x"; }
  { std::ofstream(dir_ / "c-notatime.log") << "x"; }
  // 28 days before March 20 is February 20, so the January file is too old. The other two stay
  // whatever their age: one has a different prefix, the other has no timestamp in its name.
  clock.Set(core::Time::Date(2021, 3, 20));
  ASSERT_FALSE(f.Write("abcd"));
  files = Files();
  EXPECT_EQ(files.count("c-2021-01-01T00-00-00.000.log"), 0u);
  EXPECT_EQ(files.count("other-2021-01-01T00-00-00.000.log"), 1u);
  EXPECT_EQ(files.count("c-notatime.log"), 1u);
}

TEST_F(RotateTest, SameMillisecondRotationsKeepBothFiles) {
  FixedClock clock(core::Time::Date(2021, 3, 1));
  RotatingFile f({.path = (dir_ / "d.log").string(), .max_bytes = 2, .clock = &clock});
  // The clock stands still, so both rotations ask for the same name. The second moves on by a
  // millisecond to ".001" instead of overwriting the first.
  for (const char* s : {"11", "22", "33"}) ASSERT_FALSE(f.Write(s));
  EXPECT_EQ(Files(),
            (std::set<std::string>{"d.log", "d-2021-03-01T00-00-00.000.log", "d-2021-03-01T00-00-00.001.log"}));
}

TEST_F(RotateTest, CleanOnOpen) {
  fs::create_directories(dir_);
  for (int d = 1; d <= 9; ++d) std::ofstream(dir_ / core::Sprintf("data-2021-03-0%dT00-00-00.000.log", d)) << "x";
  FixedClock clock(core::Time::Date(2021, 3, 10));
  RotatingFile f({.path = (dir_ / "data.log").string(),
                  .max_bytes = 100,
                  .max_backups = 7,
                  .max_age = core::Hour * 24 * 7,
                  .clean_on_open = true,
                  .clock = &clock});
  // One byte is far below the limit, so no rotation takes place and the cleaning comes from
  // opening the file. March 3 is exactly 7 days old and stays, leaving seven rotated files and the
  // live one.
  ASSERT_FALSE(f.Write("x"));
  // Older than 7 days: the 1st and 2nd; beyond the 7 newest: the 1st and 2nd too.
  EXPECT_EQ(Files().size(), 8u);
  EXPECT_EQ(Files().count("data-2021-03-03T00-00-00.000.log"), 1u);
}

TEST_F(RotateTest, ConcurrentWritesNeverInterleave) {
  // The four threads write 4 * 200 * 101 = 80800 bytes, well under the limit of 1048576, so
  // nothing rotates and one file holds every line.
  RotatingFile f({.path = (dir_ / "e.log").string(), .max_bytes = 1 << 20});
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t)
    ts.push_back(core::Spawn("w", [&f, t](std::stop_token) {
      std::string line(100, static_cast<char>('a' + t));
      line += '\n';
      for (int i = 0; i < 200; ++i) (void)f.Write(line);
    }));
  // Destroying the threads joins them, so all writes are finished before the file is read.
  ts.clear();
  std::istringstream in(Read(dir_ / "e.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // Each thread repeats a single letter, so a line mixed from two threads would differ from 100
    // copies of its first character. The count of 800 then shows that no line was lost.
    ASSERT_EQ(line, std::string(100, line[0]));
  }
  EXPECT_EQ(n, 800);
}

}  // namespace
}  // namespace logging
