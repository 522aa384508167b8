// The writer's batches with fakes of its four neighbours: routing and the column check,
// what one bad event or message does to its batch, acknowledgement after the insert, what
// stays with the queue, and the flush by size, by time and never at stop.
#include "tarvodata/internal/app/writer/event/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tarvodata::internal::app::writer::event {
namespace {

using pkg::storage::bulk::Item;

struct Acks {
  std::mutex mu;
  std::map<std::string, int> byPayload;
};

// Without a sequence a message is known by its payload: the same payload sent again is the
// same message delivered again.
class Message final : public pkg::queue::MessageReader {
 public:
  Message(std::string p, std::shared_ptr<Acks> acks, bool fail = false, uint64_t seq = 0)
      : p_(std::move(p)), acks_(std::move(acks)), fail_(fail), seq_(seq) {}
  core::Error Ack() override {
    std::lock_guard l(acks_->mu);
    acks_->byPayload[p_]++;
    return fail_ ? core::errors::New("ack failed") : nullptr;
  }
  std::string_view Payload() const override { return p_; }
  uint64_t Sequence() const override { return seq_; }
  std::unique_ptr<pkg::queue::MessageReader> Keep() const override {
    return std::make_unique<Message>(p_, acks_, fail_, seq_);
  }

 private:
  std::string p_;
  std::shared_ptr<Acks> acks_;
  bool fail_;
  uint64_t seq_;
};

// Refuses every insert (fail) or only inserts that hold a row of the refused value, as rows
// the store will not take; or fails all while it is down, as a fault of the store.
class Storage final : public StorageBatchWriter {
 public:
  core::Error BulkInsert(const std::vector<Item>& items) override {
    std::unique_lock l(mu);
    calls.push_back(items);
    cv.notify_all();
    cv.wait(l, [&] { return !held; });
    if (down) return core::errors::New("connection refused");
    // The rows of other tables are taken, those of the read-only table fail as a fault.
    if (!readOnlyTable.empty()) {
      std::vector<bool> stored(items.size());
      bool faulted = false;
      for (size_t i = 0; i < items.size(); i++) {
        stored[i] = items[i].TableName != readOnlyTable;
        faulted = faulted || !stored[i];
        if (stored[i]) kept.push_back(items[i]);
      }
      if (!faulted) return nullptr;
      return core::Error(std::make_shared<const pkg::storage::bulk::PartlyStored>(
          core::errors::New("Cannot execute query in readonly mode"), std::move(stored)));
    }
    // Rows of the alerts table are taken, then a row of the refused value fails the rest.
    if (partly) {
      std::vector<bool> stored(items.size());
      bool refusedRow = false;
      for (size_t i = 0; i < items.size(); i++) {
        stored[i] = items[i].TableName == "alerts";
        for (const auto& v : items[i].Values)
          refusedRow = refusedRow || (v.kind() == sharedutil::cast::Kind::kInt32 && v.AsInt() == refused);
      }
      if (!refusedRow) {
        kept.insert(kept.end(), items.begin(), items.end());
        return nullptr;
      }
      for (size_t i = 0; i < items.size(); i++)
        if (stored[i]) kept.push_back(items[i]);
      return core::Error(std::make_shared<const pkg::storage::bulk::PartlyStored>(
          pkg::storage::bulk::Refusal(core::errors::New("refused")), std::move(stored)));
    }
    if (fail) return pkg::storage::bulk::Refusal(core::errors::New("insert failed"));
    for (const auto& it : items)
      for (const auto& v : it.Values)
        if (v.kind() == sharedutil::cast::Kind::kInt32 && v.AsInt() == refused)
          return pkg::storage::bulk::Refusal(core::errors::New("refused"));
    kept.insert(kept.end(), items.begin(), items.end());
    return nullptr;
  }
  // With streams on, a batch's rows come through a stream that takes them on its own thread
  // as they are made and hands them to BulkInsert when finished.
  std::unique_ptr<pkg::storage::bulk::Stream> BeginBulkInsert() override;
  size_t Calls() {
    std::lock_guard l(mu);
    return calls.size();
  }
  size_t StreamedRows() {
    std::lock_guard l(mu);
    return streamedRows;
  }
  bool WaitStreamedRows(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return streamedRows >= n; });
  }
  bool streams = false;
  int begun = 0, abandoned = 0;
  size_t streamedRows = 0;  // taken by streams, finished or not
  bool WaitCalls(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return calls.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<Item>> calls;
  bool fail = false, down = false, held = false, partly = false;
  int64_t refused = -1;
  std::string readOnlyTable;
  std::vector<Item> kept;  // what the store holds
  // How many times each value of "n" is kept.
  std::map<int64_t, int> KeptTimes() {
    std::lock_guard l(mu);
    std::map<int64_t, int> times;
    for (const auto& it : kept)
      for (size_t c = 0; c < it.Columns.size(); c++)
        if (it.Columns[c] == "n") times[it.Values[c].AsInt()]++;
    return times;
  }
};

class FakeStream final : public pkg::storage::bulk::Stream {
 public:
  explicit FakeStream(Storage& s) : s_(s) {
    thread_ = std::jthread([this] {
      while (auto rows = feed_.Take()) {
        got_.insert(got_.end(), rows->begin(), rows->end());
        std::lock_guard l(s_.mu);
        s_.streamedRows += rows->size();
        s_.cv.notify_all();
      }
      if (feed_.Abandoned()) {
        std::lock_guard l(s_.mu);
        s_.abandoned++;
      }
    });
  }
  ~FakeStream() override {
    feed_.Close(true);
    thread_ = {};
  }
  void Add(std::function<pkg::storage::bulk::Rows()> next) override { feed_.Add(std::move(next)); }
  core::Error Finish() override {
    feed_.Close(false);
    thread_ = {};
    return got_.empty() ? nullptr : s_.BulkInsert(got_);
  }

 private:
  Storage& s_;
  pkg::storage::bulk::Feed feed_;
  std::vector<Item> got_;
  std::jthread thread_;
};

std::unique_ptr<pkg::storage::bulk::Stream> Storage::BeginBulkInsert() {
  std::lock_guard l(mu);
  if (!streams) return nullptr;
  begun++;
  return std::make_unique<FakeStream>(*this);
}

class Queue final : public QueueSubscriber {
 public:
  core::Error Subscribe(int n, pkg::queue::MessageHandler h) override {
    inFlight = n;
    handler = std::move(h);
    return nullptr;
  }
  core::Error Unsubscribe() override {
    unsubscribed = true;
    return nullptr;
  }
  int inFlight = 0;
  bool unsubscribed = false;
  pkg::queue::MessageHandler handler;
};

class Metrics final : public MetricsRegisterer {
 public:
  void RegisterBatchProcessingDuration(const core::Error& err, core::Duration) override {
    (err ? flushErrors : flushOK)++;
  }
  void RegisterError() override { errors++; }
  void RegisterEvent() override { events++; }
  void RegisterMessageAckError() override { ackErrors++; }
  std::atomic<int> flushOK{0}, flushErrors{0}, errors{0}, events{0}, ackErrors{0};
};

class Dictionary final : public DictionaryClient {
 public:
  core::Result<pkg::storage::datatype::StorageColumnsTypes> GetSchemaColumns() override {
    reads++;
    if (broken) return core::errors::New("database is gone");
    pkg::storage::datatype::StorageColumnsTypes c;
    for (const char* t : {"events", "pos_events", "alerts", "audit_events", "counter_events"})
      for (auto [k, type] : std::initializer_list<std::pair<const char*, const char*>>{
               {"type", "String"}, {"domain__id", "Int64"}, {"team__id", "String"}, {"n", "Int32"}, {"s", "String"}})
        c[std::string(t) + "." + k] = type;
    return c;
  }
  std::atomic<int> reads{0};
  std::atomic<bool> broken{false};
};

std::string DTO(const std::string& events, const std::string& team = "T", int64_t domain = 7) {
  return R"({"team":")" + team + R"(","team_cloud_id":1,"domain_id":)" + std::to_string(domain) + R"(,"events":)" +
         events + R"(,"account_number":""})";
}

// Each case with the batch inserted whole at its flush and with the batch fed to the store
// while it fills (a flush period short enough for that): the same outcomes.
class Writer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { storage->streams = GetParam(); }
  void Make(int batch, core::Duration period = core::Duration{}) {
    if (period == core::Duration{}) period = GetParam() ? kMaxStreamedPeriod : 3600 * core::Second;
    svc = std::make_unique<Service>(Service::Options{storage, queue, metrics, dict, batch, period});
    ASSERT_FALSE(svc->Start());
  }
  void Send(const std::string& payload, bool ack_fails = false, uint64_t seq = 0) {
    Message m(payload, acks, ack_fails, seq);
    queue->handler(m);
  }
  int Acked(const std::string& payload) {
    std::lock_guard l(acks->mu);
    return acks->byPayload[payload];
  }
  std::shared_ptr<Storage> storage = std::make_shared<Storage>();
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  std::shared_ptr<Dictionary> dict = std::make_shared<Dictionary>();
  std::shared_ptr<Acks> acks = std::make_shared<Acks>();
  std::unique_ptr<Service> svc;
};

TEST_P(Writer, EachEventGoesToTheTableOfItsTypeWithTheMessagesTeamAndDomain) {
  Make(1);
  EXPECT_EQ(queue->inFlight, 1);
  Send(DTO(R"([{"type":"pos"},{"type":"alert"},{"type":"alert_state"},{"type":"audit"},{"type":"counter"},
              {"type":"Alert"},{"type":7,"n":1},{"n":2,"team__id":"mine","domain__id":99,"s":null}])"));
  ASSERT_EQ(storage->calls.size(), 1u);
  const auto& rows = storage->calls[0];
  std::vector<std::string> tables;
  for (const auto& r : rows) tables.push_back(r.TableName);
  EXPECT_EQ(tables, (std::vector<std::string>{"pos_events", "alerts", "alerts", "audit_events", "counter_events",
                                              "events", "events", "events"}));
  // A 7 as "type" is no text but still a key of the event; a null key is dropped; the
  // message's team and domain replace the event's own; columns in byte order.
  EXPECT_TRUE(dict->reads == 1);
  const Item& last = rows.back();
  EXPECT_EQ(last.Columns, (std::vector<std::string>{"domain__id", "n", "team__id"}));
  EXPECT_EQ(last.Values[0].AsInt(), 7);
  EXPECT_EQ(last.Values[2].AsText(), "T");
  EXPECT_EQ(rows[6].Columns, (std::vector<std::string>{"domain__id", "n", "team__id", "type"}));
  EXPECT_EQ(metrics->flushOK, 1);
  EXPECT_EQ(metrics->events, 1);
}

TEST_P(Writer, ABadEventDropsItsMessageOnlyAndEveryMessageIsAcknowledged) {
  Make(4);
  const std::string good = DTO(R"([{"n":1}])");
  const std::string bad = DTO(R"([{"n":1},{"zeta":1,"alpha":2},{"n":3}])");
  const std::string not_json = "not json";
  const std::string text_domain = R"({"team":"T","domain_id":"7","events":[{"n":1}]})";
  Send(good);
  Send(bad);
  Send(not_json);
  Send(text_domain);
  ASSERT_EQ(storage->calls.size(), 1u);
  ASSERT_EQ(storage->calls[0].size(), 1u);  // the good message's one event
  for (const auto& p : {good, bad, not_json, text_domain}) EXPECT_EQ(Acked(p), 1) << p;
  EXPECT_EQ(metrics->errors, 2);  // the two that did not decode; a bad event is not counted
  EXPECT_EQ(metrics->events, 4);

  // The first key in byte order names the failure.
  std::vector<std::string> cols;
  std::vector<sharedutil::cast::Value> vals;
  auto ev = sharedutil::json::Object::Make();
  ev.Put("zeta", sharedutil::cast::Value(1.0));
  ev.Put("alpha", sharedutil::cast::Value(2.0));
  core::Error err = ValidateAndEncodeEvent(ev, *dict->GetSchemaColumns(), "events", cols, vals);
  EXPECT_EQ(err.Message(), "event field [alpha] not found at columns schema: event field not found");
  EXPECT_TRUE(core::errors::Is(err, ErrEventFieldNotFound));
  ev = sharedutil::json::Object::Make();
  ev.Put("n", sharedutil::cast::Value(std::string("many")));
  err = ValidateAndEncodeEvent(ev, *dict->GetSchemaColumns(), "events", cols, vals);
  EXPECT_NE(err.Message().find("event field [n] value encoding to type [Int32] failed with error "), std::string::npos)
      << err.Message();
}

TEST_P(Writer, StartRefusesABatchBelowOneOrAPeriodBelowASecond) {
  for (auto [batch, period] : {std::pair{0, 10 * core::Second}, std::pair{1, 500 * core::Millisecond}}) {
    Service s(Service::Options{storage, queue, metrics, dict, batch, period});
    EXPECT_TRUE(s.Start()) << batch;
    EXPECT_EQ(queue->inFlight, 0);  // nothing subscribed
  }
}

TEST_P(Writer, EmptyAndFailingFlushes) {
  Make(1);
  Send(DTO("[]"));
  EXPECT_TRUE(storage->calls.empty());  // nothing to write
  EXPECT_EQ(dict->reads, 1);            // the catalogue is still read
  EXPECT_EQ(Acked(DTO("[]")), 1);
  EXPECT_EQ(metrics->flushOK + metrics->flushErrors, 0);

  storage->fail = true;
  const std::string m = DTO(R"([{"n":1}])");
  Send(m);
  EXPECT_EQ(Acked(m), 1);  // refused on its own by a store that answers: dropped and counted
  EXPECT_EQ(metrics->flushErrors, 1);
  EXPECT_EQ(metrics->errors, 1);

  storage->fail = false;
  const std::string unacked = DTO(R"([{"n":2}])");
  Send(unacked, /*ack_fails=*/true);
  EXPECT_EQ(metrics->ackErrors, 1);
  EXPECT_EQ(storage->calls.size(), 3u);  // the rows go in anyway (after the batch and the retry above)
}

TEST_P(Writer, WhatTheStoreOrTheCatalogueCannotTakeNowStaysWithTheQueue) {
  Make(3);
  const std::string a = DTO(R"([{"n":1}])"), b = DTO(R"([{"n":7}])"), c = DTO(R"([{"n":3}])");
  // The store refuses only b: a and c are written and acknowledged, b is dropped and counted.
  storage->refused = 7;
  Send(a);
  Send(b);
  Send(c);
  EXPECT_EQ(Acked(a) + Acked(b) + Acked(c), 3);
  EXPECT_EQ(metrics->errors, 1);
  ASSERT_EQ(storage->Calls(), 4u);  // the batch, then one call per message
  // The store is down: nothing is acknowledged.
  storage->refused = -1;
  storage->down = true;
  const std::string d = DTO(R"([{"n":4}])"), e = DTO(R"([{"n":5}])"), f = DTO(R"([{"n":6}])");
  Send(d);
  Send(e);
  Send(f);
  EXPECT_EQ(Acked(d) + Acked(e) + Acked(f), 0);
  // The catalogue cannot be read: nothing is acknowledged either.
  storage->down = false;
  dict->broken = true;
  Send(d);
  Send(e);
  Send(f);
  EXPECT_EQ(Acked(d) + Acked(e) + Acked(f), 0);
  // Delivered again once both are back: written and acknowledged.
  dict->broken = false;
  Send(d);
  Send(e);
  Send(f);
  EXPECT_EQ(Acked(d) + Acked(e) + Acked(f), 3);
}

TEST_P(Writer, ABatchKeepsTheOrderOfItsMessagesAndEventsHoweverLongEachTakesToPrepare) {
  // The earlier a message, the more events it has: its rows are ready last.
  constexpr int kMessages = 16;
  Make(kMessages);
  int n = 0;
  std::vector<std::string> sent;
  for (int m = 0; m < kMessages; m++) {
    std::string events = "[";
    for (int e = 0; e < (kMessages - m) * 200; e++) events += (e ? ",{\"n\":" : "{\"n\":") + std::to_string(n++) + "}";
    sent.push_back(DTO(events + "]"));
    Send(sent.back());
  }
  ASSERT_EQ(storage->Calls(), 1u);
  const auto& rows = storage->calls[0];
  ASSERT_EQ(static_cast<int>(rows.size()), n);
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(rows[i].Columns[1], "n");
    ASSERT_EQ(rows[i].Values[1].AsInt(), i);
  }
  for (const auto& p : sent) EXPECT_EQ(Acked(p), 1);
  EXPECT_EQ(dict->reads, kMessages);
}

TEST_P(Writer, ATickFlushesAPartBatchAndStopLeavesTheRestToTheQueue) {
  Make(3, core::Second);
  Send(DTO(R"([{"n":1}])"));
  Send(DTO(R"([{"n":2}])"));
  ASSERT_TRUE(storage->WaitCalls(1));
  EXPECT_EQ(storage->calls[0].size(), 2u);  // both messages in one insert

  svc->Stop();
  EXPECT_TRUE(queue->unsubscribed);
  auto s = std::make_unique<Service>(Service::Options{storage, queue, metrics, dict, 5, 3600 * core::Second});
  ASSERT_FALSE(s->Start());
  const std::string held = DTO(R"([{"n":3}])");
  Send(held);
  Send(held);
  s->Stop();
  EXPECT_EQ(storage->calls.size(), 1u);
  EXPECT_EQ(Acked(held), 0);
}

TEST_P(Writer, AStoreFaultOrEveryMessageRefusedAloneLeavesTheBatch) {
  Make(2);
  // Refused as a whole and then each message alone: no message is to blame, the batch waits.
  storage->fail = true;
  const std::string a = DTO(R"([{"n":1}])"), b = DTO(R"([{"n":2}])");
  Send(a);
  Send(b);
  EXPECT_EQ(storage->Calls(), 3u);
  EXPECT_EQ(Acked(a) + Acked(b), 0);
  EXPECT_EQ(metrics->errors, 0);
  // Refused so each time: at the last delivery the messages are the ones to blame, and go.
  for (int delivery = 2; delivery <= kMaxRefusedDeliveries; delivery++) {
    Send(a);
    Send(b);
    EXPECT_EQ(Acked(a) + Acked(b), delivery == kMaxRefusedDeliveries ? 2 : 0) << delivery;
  }
  EXPECT_EQ(metrics->errors, 2);
  // A fault of a store that still answers: no message goes alone, nothing is acknowledged.
  storage->fail = false;
  storage->down = true;
  const std::string c = DTO(R"([{"n":3}])"), d = DTO(R"([{"n":4}])");
  size_t calls = storage->Calls();
  Send(c);
  Send(d);
  EXPECT_EQ(storage->Calls(), calls + 1);
  EXPECT_EQ(Acked(c) + Acked(d), 0);
}

TEST_P(Writer, RowsTheStoreTookAreNeverSentAgain) {
  Make(2);
  storage->partly = true;
  storage->refused = 7;
  // a has an alert and an event; b an alert and the refused value. The alerts are taken by the
  // batch's insert; the retries send only the rest.
  const std::string a = DTO(R"([{"type":"alert","n":1},{"n":2}])"), b = DTO(R"([{"type":"alert","n":3},{"n":7}])");
  Send(a);
  Send(b);
  EXPECT_EQ(Acked(a), 1);
  EXPECT_EQ(Acked(b), 1);
  EXPECT_EQ(metrics->errors, 1);
  std::map<int64_t, int> times;
  for (const auto& it : storage->kept) times[it.Values[1].AsInt()]++;
  EXPECT_EQ(times, (std::map<int64_t, int>{{1, 1}, {2, 1}, {3, 1}}));
}

TEST_P(Writer, RowsAStoreFaultLeftStoredAreNotStoredAgainWhenTheBatchComesBack) {
  Make(3);
  storage->readOnlyTable = "events";
  // Alerts go into the store, events fail: a and b are left, c (alerts only) is done.
  const std::string a = DTO(R"([{"type":"alert","n":1},{"n":2}])"), b = DTO(R"([{"type":"alert","n":3},{"n":4}])"),
                    c = DTO(R"([{"type":"alert","n":5}])");
  Send(a);
  Send(b);
  Send(c);
  EXPECT_EQ(Acked(a) + Acked(b), 0);
  EXPECT_EQ(Acked(c), 1);
  // Delivered again with the store still failing, then once it takes everything.
  Send(a);
  Send(b);
  Send(DTO(R"([{"type":"alert","n":6}])"));
  EXPECT_EQ(Acked(a) + Acked(b), 0);
  storage->readOnlyTable.clear();
  Send(a);
  Send(b);
  Send(DTO(R"([{"n":7}])"));
  EXPECT_EQ(Acked(a), 1);
  EXPECT_EQ(Acked(b), 1);
  EXPECT_EQ(storage->KeptTimes(), (std::map<int64_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}));
  EXPECT_EQ(metrics->errors, 0);
}

TEST_P(Writer, ABatchRefusedMessageByMessageStoresWhatTheStoreTookOnceOverAllItsDeliveries) {
  Make(2);
  storage->partly = true;
  storage->refused = 7;
  // The batch's insert takes the alerts; each message's event is refused alone, every time.
  const std::string a = DTO(R"([{"type":"alert","n":1},{"n":7}])"), b = DTO(R"([{"type":"alert","n":3},{"n":7}])");
  for (int delivery = 1; delivery <= kMaxRefusedDeliveries; delivery++) {
    Send(a);
    Send(b);
    EXPECT_EQ(Acked(a) + Acked(b), delivery == kMaxRefusedDeliveries ? 2 : 0) << delivery;
  }
  EXPECT_EQ(storage->KeptTimes(), (std::map<int64_t, int>{{1, 1}, {3, 1}}));
  EXPECT_EQ(metrics->errors, 2);
}

TEST_P(Writer, AMessageDeliveredAgainAfterOrDuringItsFlushIsStoredOnce) {
  Make(3);
  // Delivered again while the first delivery waits in the batch: one row, one acknowledgement.
  const std::string a = DTO(R"([{"n":1}])", "T", 7);
  Send(a, false, 11);
  Send(a, false, 11);
  Send(DTO(R"([{"n":2}])"), false, 12);
  EXPECT_EQ(storage->Calls(), 0u);
  Send(DTO(R"([{"n":3}])"), false, 13);
  ASSERT_EQ(storage->Calls(), 1u);
  EXPECT_EQ(storage->calls[0].size(), 3u);
  EXPECT_EQ(Acked(a), 1);
  // Delivered again once written (its acknowledgement came too late): acknowledged again,
  // not written. Another message of the same text is written.
  Send(a, false, 11);
  EXPECT_EQ(Acked(a), 2);
  Send(a, false, 14);
  Send(DTO(R"([{"n":4}])"), false, 15);
  Send(DTO(R"([{"n":5}])"), false, 16);
  ASSERT_EQ(storage->Calls(), 2u);
  EXPECT_EQ(storage->calls[1].size(), 3u);
  EXPECT_EQ(Acked(a), 3);
}

TEST_P(Writer, StopWaitsForAFlushInFlight) {
  Make(1);
  storage->held = true;
  const std::string m = DTO(R"([{"n":1}])");
  std::thread delivery([&] { Send(m); });
  ASSERT_TRUE(storage->WaitCalls(1));
  std::atomic<bool> stopped{false};
  std::thread stop([&] {
    svc->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(stopped.load());  // the insert is still running
  {
    std::lock_guard l(storage->mu);
    storage->held = false;
  }
  storage->cv.notify_all();
  delivery.join();
  stop.join();
  EXPECT_EQ(Acked(m), 1);
  // A delivery after the stop is turned away: nothing written, nothing acknowledged.
  const std::string late = DTO(R"([{"n":2}])");
  Send(late);
  EXPECT_EQ(storage->Calls(), 1u);
  EXPECT_EQ(Acked(late), 0);
}

// Cases of streams alone.
class StreamedWriter : public Writer {};

TEST_P(StreamedWriter, ABatchReachesTheStoreAsItFillsAndIsStoredAndAcknowledgedOnlyAtItsFlush) {
  Make(3);
  const std::string a = DTO(R"([{"n":1},{"n":2}])"), b = DTO(R"([{"n":3}])"), c = DTO(R"([{"n":4}])");
  Send(a);
  Send(b);
  ASSERT_TRUE(storage->WaitStreamedRows(3));  // both messages' rows went before the flush
  EXPECT_EQ(storage->Calls(), 0u);
  EXPECT_EQ(Acked(a) + Acked(b), 0);
  Send(c);
  ASSERT_EQ(storage->Calls(), 1u);
  std::vector<int64_t> ns;
  for (const auto& r : storage->calls[0]) ns.push_back(r.Values[1].AsInt());
  EXPECT_EQ(ns, (std::vector<int64_t>{1, 2, 3, 4}));
  for (const auto& p : {a, b, c}) EXPECT_EQ(Acked(p), 1) << p;
  // The next batch has a stream of its own, begun as soon as the full one was flushed.
  EXPECT_EQ(storage->begun, 2);
  EXPECT_EQ(storage->abandoned, 0);
  Send(DTO(R"([{"n":5},{"n":6}])"));
  ASSERT_TRUE(storage->WaitStreamedRows(6));
  EXPECT_EQ(storage->begun, 2);
  // Stop abandons the stream of the part batch.
  svc->Stop();
  EXPECT_EQ(storage->abandoned, 1);
}

TEST_P(StreamedWriter, StopAbandonsTheStreamOfAPartBatchSoNothingOfItIsStored) {
  Make(3);
  const std::string a = DTO(R"([{"n":1}])"), b = DTO(R"([{"n":2}])");
  Send(a);
  Send(b);
  ASSERT_TRUE(storage->WaitStreamedRows(2));
  svc->Stop();
  EXPECT_EQ(storage->abandoned, 1);
  EXPECT_EQ(storage->Calls(), 0u);
  EXPECT_EQ(Acked(a) + Acked(b), 0);
}

TEST_P(StreamedWriter, ABatchIsInsertedWholeWhenItsPeriodIsLongOrItHoldsOneMessage) {
  Make(2, kMaxStreamedPeriod + core::Second);
  Send(DTO(R"([{"n":1}])"));
  Send(DTO(R"([{"n":2}])"));
  svc->Stop();
  Make(1);
  Send(DTO(R"([{"n":3}])"));
  EXPECT_EQ(storage->begun, 0);
  EXPECT_EQ(storage->Calls(), 2u);
}

TEST(DeliveryRecord, KeepsTheLatestWithinItsBoundsAndLetsTheOldestGoFirst) {
  DeliveryRecord r(/*maxAcked=*/3, /*maxPending=*/2, /*maxStoredEvents=*/10);
  // Acknowledged keys: the last three.
  for (uint64_t k : {1, 2, 3, 4}) r.Ack(k);
  EXPECT_FALSE(r.Acked(1));
  for (uint64_t k : {2, 3, 4}) EXPECT_TRUE(r.Acked(k)) << k;
  r.Ack(3);  // again: no second place in the ring
  r.Ack(5);
  EXPECT_FALSE(r.Acked(2));
  EXPECT_TRUE(r.Acked(3));

  // Stored rows by event, merged over deliveries; an event beyond the message is ignored.
  r.MarkStored(10, 0, 3);
  r.MarkStored(10, 2, 3);
  r.MarkStored(10, 5, 3);
  EXPECT_EQ(r.Stored(10), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(r.Refused(10), 1);
  EXPECT_EQ(r.Refused(10), 2);
  // A third pending entry makes the oldest go.
  r.MarkStored(11, 0, 1);
  r.MarkStored(12, 0, 1);
  EXPECT_TRUE(r.Stored(10).empty());
  EXPECT_EQ(r.Refused(10), 1);  // counted afresh; 11 went for it
  EXPECT_TRUE(r.Stored(11).empty());
  EXPECT_EQ(r.Stored(12), (std::vector<bool>{true}));
  r.MarkStored(13, 0, 9);  // 12 goes, as the oldest
  EXPECT_TRUE(r.Stored(12).empty());
  EXPECT_EQ(r.Stored(13).size(), 9u);
  EXPECT_EQ(r.Pending(), 2u);
  // Too many flags in all: the older entries go; one alone over the bound stays.
  r.MarkStored(14, 0, 20);
  EXPECT_EQ(r.Pending(), 1u);
  EXPECT_EQ(r.Stored(14).size(), 20u);
  // Acknowledging ends what was pending.
  r.Ack(14);
  EXPECT_EQ(r.Pending(), 0u);
  EXPECT_TRUE(r.Stored(14).empty());
  EXPECT_TRUE(r.Acked(14));
}

TEST(AckWait, CoversTwoPeriodsAndTheStoresSlowestInsert) {
  struct Case {
    core::Duration period, limit, want;
  } cases[] = {
      {10 * core::Second, core::Duration{}, 30 * core::Second},  // the floor
      {20 * core::Second, core::Duration{}, 41 * core::Second},
      // One ClickHouse statement silent for its idle limit after a connect.
      {10 * core::Second, 70 * core::Second, 91 * core::Second},
      {2 * core::Second + 300 * core::Millisecond, 70 * core::Second, 76 * core::Second},  // whole seconds, up
  };
  for (const auto& c : cases) EXPECT_EQ(AckWait(c.period, c.limit), c.want) << c.period.String();
  // Far too long a period saturates instead of wrapping round.
  core::Duration huge(std::numeric_limits<int64_t>::max() / 2);
  EXPECT_GT(AckWait(huge, 70 * core::Second), huge);
}

INSTANTIATE_TEST_SUITE_P(Inserts, Writer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Streamed" : "Whole"; });
INSTANTIATE_TEST_SUITE_P(Inserts, StreamedWriter, ::testing::Values(true), [](const auto&) { return "Streamed"; });

}  // namespace
}  // namespace tarvodata::internal::app::writer::event
