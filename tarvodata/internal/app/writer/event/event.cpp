#include "tarvodata/internal/app/writer/event/event.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <optional>

#include "platform/core/go.h"
#include "platform/json/json.h"
#include "tarvodata/internal/pkg/logger/logger.h"

namespace tarvodata::internal::app::writer::event {

namespace logger = pkg::logger;
using sharedutil::json::Object;

const core::Error ErrEventFieldNotFound = core::errors::New("event field not found");
const core::Error ErrColumnsUnavailable = core::errors::New("columns catalogue unavailable");

std::string TableOf(const Object& event) { return TableOfType(event.GetField("type")); }

std::string TableOfType(const sharedutil::cast::Value& t) {
  if (t.kind() != sharedutil::cast::Kind::kString) return "events";
  const std::string& type = t.AsText();
  if (type == "pos") return "pos_events";
  if (type == "alert" || type == "alert_state") return "alerts";
  if (type == "audit") return "audit_events";
  if (type == "counter") return "counter_events";
  return "events";
}

core::Error ValidateAndEncodeEvent(const Object& event, const pkg::storage::datatype::StorageColumnsTypes& columns,
                                   const std::string& table, std::vector<std::string>& out_columns,
                                   std::vector<sharedutil::cast::Value>& out_values) {
  // Millions of events come this way: keys are sorted as views and looked up in one buffer.
  std::vector<std::pair<std::string_view, const sharedutil::cast::Value*>> items;
  if (event.map()) {
    items.reserve(event.map()->size());
    for (const auto& [k, v] : *event.map()) items.emplace_back(k, &v);
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out_values.reserve(items.size());
  std::string key = table + ".";
  const size_t base = key.size();
  for (const auto& [k, value] : items) {
    key.resize(base);
    key.append(k);
    auto type = columns.find(key);
    if (type == columns.end())
      return core::Errorf("event field [%s] not found at columns schema: %w", k, ErrEventFieldNotFound);
    auto v = pkg::storage::datatype::EncodeValue(type->second, *value);
    if (!v.ok())
      return core::Errorf("event field [%s] value encoding to type [%s] failed with error %v", k, type->second,
                          v.error());
    out_values.push_back(std::move(*v));
  }
  out_columns.clear();
  out_columns.reserve(items.size());
  for (const auto& item : items) out_columns.emplace_back(item.first);
  return nullptr;
}

// What a preparer made of one message; the flush waits for it.
struct Service::Prepared {
  enum class Kind { kRows, kUndecodable, kRefused, kNoCatalogue };
  core::Mutex mu;
  std::condition_variable cv;
  bool done TC_GUARDED_BY(mu) = false;
  Kind kind = Kind::kRows;  // written before done, read after it
  std::vector<pkg::storage::bulk::Item> rows;
  // Set before the preparation is posted: per event, whether an earlier delivery stored its
  // row. Those rows are dropped once made; `events` then counts every event of the message
  // and `kept` holds the event of each row left.
  std::vector<bool> skip;
  size_t events = 0;
  std::vector<size_t> kept;
  // The message's catalogue read, made beside its decoding.
  bool haveColumns TC_GUARDED_BY(mu) = false;
  std::optional<core::Result<pkg::storage::datatype::StorageColumnsTypes>> columns TC_GUARDED_BY(mu);

  void SetColumns(core::Result<pkg::storage::datatype::StorageColumnsTypes> c) {
    {
      core::MutexLock l(mu);
      columns.emplace(std::move(c));
      haveColumns = true;
    }
    cv.notify_all();
  }
  core::Result<pkg::storage::datatype::StorageColumnsTypes> TakeColumns() {
    core::MutexLock l(mu);
    cv.wait(l, [&]() TC_REQUIRES(mu) { return haveColumns; });
    return std::move(*columns);
  }

  // The event of row i.
  size_t EventOf(size_t i) const { return kept.empty() ? i : kept[i]; }
  void DropStored() {
    events = rows.size();
    if (kind != Kind::kRows || skip.empty()) return;
    size_t w = 0;
    for (size_t i = 0; i < rows.size(); i++) {
      if (i < skip.size() && skip[i]) continue;
      if (w != i) rows[w] = std::move(rows[i]);
      kept.push_back(i);
      w++;
    }
    rows.resize(w);
  }

  void Finish() {
    {
      core::MutexLock l(mu);
      done = true;
    }
    cv.notify_all();
  }
  void Wait() {
    core::MutexLock l(mu);
    cv.wait(l, [&]() TC_REQUIRES(mu) { return done; });
  }
};

// Threads that decode and prepare messages as they arrive. The in-flight limit is the
// batch size, so the next batch only comes after this one's acknowledgement: preparing at
// arrival, in parallel, leaves a full batch waiting for its insert alone.
class Service::Preparers {
 public:
  explicit Preparers(int n) {
    for (int i = 0; i < n; i++) threads_.push_back(core::Spawn("writer-prepare", [this](std::stop_token) { Run(); }));
  }
  ~Preparers() {
    {
      core::MutexLock l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();  // each finishes what is queued first
  }
  void Post(std::function<void()> f) {
    {
      core::MutexLock l(mu_);
      tasks_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  // Runs the oldest queued task on the calling thread; false when none is queued.
  bool RunOne() {
    std::function<void()> f;
    {
      core::MutexLock l(mu_);
      if (tasks_.empty()) return false;
      f = std::move(tasks_.front());
      tasks_.pop_front();
    }
    f();
    return true;
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> f;
      {
        core::MutexLock l(mu_);
        cv_.wait(l, [&]() TC_REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        f = std::move(tasks_.front());
        tasks_.pop_front();
      }
      f();
    }
  }

  core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ TC_GUARDED_BY(mu_);
  bool stopping_ TC_GUARDED_BY(mu_) = false;
  std::vector<std::jthread> threads_;
};

int DecodeThreads(int batchSize) {
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(cores / 3, 1, std::clamp(batchSize, 1, 16));
}

core::Duration AckWait(core::Duration period, core::Duration insertLimit) {
  constexpr core::Duration kFloor = 30 * core::Second;
  constexpr core::Duration kCeiling(std::numeric_limits<int64_t>::max() / core::Second.Nanoseconds() *
                                    core::Second.Nanoseconds());
  period = std::max(period, core::Duration{});
  insertLimit = std::max(insertLimit, core::Duration{});
  if (period > (kCeiling - insertLimit - core::Second) / 2) return kCeiling;
  int64_t ns = (2 * period + insertLimit + core::Second).Nanoseconds();
  const int64_t s = core::Second.Nanoseconds();
  return std::max(kFloor, core::Duration((ns / s + (ns % s != 0)) * s));
}

namespace {
// Bounds of the delivery record. Only the messages of the batch in flight are unacknowledged
// (the subscription's in-flight limit is the batch size), and copies of a batch delivered
// again during its flush come before the next batch: a few batches' worth is plenty.
size_t RecordAcked(int batchSize) { return std::max<size_t>(4 * static_cast<size_t>(std::max(batchSize, 1)), 4096); }
size_t RecordPending(int batchSize) { return 4 * static_cast<size_t>(std::max(batchSize, 1)) + 64; }
constexpr size_t kRecordStoredEvents = size_t{1} << 26;  // 8 MiB of flags

// A message's key in the record: its queue sequence, or a hash of its payload for a reader
// that has none.
uint64_t KeyOf(const pkg::queue::MessageReader& m) {
  if (uint64_t seq = m.Sequence()) return seq;
  return std::hash<std::string_view>{}(m.Payload());
}
}  // namespace

Service::Service(Options o)
    : o_(std::move(o)), record_(RecordAcked(o_.batchSize), RecordPending(o_.batchSize), kRecordStoredEvents) {
  core::MutexLock l(flushMutex_);
  eventsBatch_.reserve(static_cast<size_t>(std::max(o_.batchSize, 1)));
  // A catalogue read is mostly a wait on the database: one thread for each message of a
  // batch, so they all overlap. Decoding is all CPU: a batch arrives at once, and as many
  // decodes as messages would starve the delivery, the insert and the store's server on the
  // same machine; a few threads keep up with the arrivals.
  readers_ = std::make_unique<Preparers>(std::clamp(o_.batchSize, 1, 16));
  decoders_ = std::make_unique<Preparers>(DecodeThreads(o_.batchSize));
}

Service::~Service() { Stop(); }

core::Error Service::Start() {
  // Below these the batch never fills or the ticker spins.
  if (o_.batchSize < 1) return core::Errorf("batch size must be at least 1, got %d", o_.batchSize);
  if (o_.batchFlushPeriod < core::Second)
    return core::Errorf("batch flush period must be at least 1s, got %s", o_.batchFlushPeriod.String());
  {
    core::MutexLock l(flushMutex_);
    stopped_ = false;
  }
  ticker_ = core::Ticker("writer-flush", o_.batchFlushPeriod, [this] {
    core::MutexLock l(flushMutex_);
    if (stopped_ || eventsBatch_.empty()) return;
    logger::Log().With("batch_size", o_.batchSize).Info("flushing batch by timeout");
    flushBatch();
  });
  if (core::Error err =
          o_.queueClient->Subscribe(o_.batchSize, [this](pkg::queue::MessageReader& m) { ProcessEvent(m); })) {
    logger::Log().WithError(err).Error("failed to subscribe to events queue");
    ticker_ = {};
    return err;
  }
  logger::Log().With("batch_size", o_.batchSize).Info("events services successfully started");
  return nullptr;
}

void Service::Stop() {
  if (!ticker_.joinable()) return;
  if (o_.queueClient)
    if (core::Error err = o_.queueClient->Unsubscribe())
      logger::Log().WithError(err).Error("failed to unsubscribe from events queue");
  {
    // Waits for a flush running on the delivery thread; later deliveries are turned away
    // unacknowledged, so nothing is acknowledged once the store may be closed.
    core::MutexLock l(flushMutex_);
    stopped_ = true;
    stream_.reset();
  }
  // Waits for a flush the ticker may be running.
  ticker_ = {};
  logger::Log().Info("events service successfully stopped");
}

void Service::ProcessEvent(pkg::queue::MessageReader& m) {
  core::MutexLock l(flushMutex_);
  if (stopped_) return;
  o_.metrics->RegisterEvent();
  const bool streams = o_.batchSize > 1 && o_.batchFlushPeriod <= kMaxStreamedPeriod;
  const uint64_t key = KeyOf(m);
  // Delivered again after a flush acknowledged it (the flush outlasted the acknowledgement
  // wait, or the acknowledgement was lost): done with already.
  if (record_.Acked(key)) {
    logger::Log()
        .With("sequence", static_cast<int64_t>(m.Sequence()))
        .Warn("events message delivered again after it was written, acknowledged");
    if (m.Ack()) o_.metrics->RegisterMessageAckError();
    return;
  }
  // Delivered again while its first delivery waits in the batch: that one's acknowledgement
  // covers both.
  if (!inBatch_.insert(key).second) return;
  if (eventsBatch_.empty() && !stream_ && streams) stream_ = o_.batchWriter->BeginBulkInsert();
  Held& h = eventsBatch_.emplace_back(
      Held{std::shared_ptr<pkg::queue::MessageReader>(m.Keep()), std::make_shared<Prepared>(), key});
  h.p->skip = record_.Stored(key);
  // The catalogue read goes first: a preparation that waits for it never waits on a task
  // behind itself.
  readers_->Post([this, p = h.p] { p->SetColumns(o_.dictClient->GetSchemaColumns()); });
  decoders_->Post([this, m = h.m, p = h.p] {
    pkg::event::EventsDTO dto;
    prepare(*m, *p, dto);
    p->DropStored();
    p->Finish();
    // The decoded events are freed here, after the flush may have begun.
  });
  // The store takes the message's rows once they are made, in arrival order; the rows stay
  // untouched until the flush has finished the stream.
  if (stream_)
    stream_->Add([p = h.p]() -> pkg::storage::bulk::Rows {
      p->Wait();
      if (p->kind != Prepared::Kind::kRows) return nullptr;
      return pkg::storage::bulk::Rows(p, &p->rows);
    });
  if (static_cast<int>(eventsBatch_.size()) >= o_.batchSize) {
    logger::Log().With("batch_size", o_.batchSize).Info("flushing batch by size");
    flushBatch();
    // A full batch says more are coming: the next insertion gets ready while this one's
    // acknowledgements bring them.
    if (streams && !stopped_) stream_ = o_.batchWriter->BeginBulkInsert();
  }
}

core::Result<std::vector<pkg::storage::bulk::Item>> Service::PrepareEventsStmts(pkg::event::EventsDTO& dto) {
  return prepareEventsStmts(dto, o_.dictClient->GetSchemaColumns());
}

core::Result<std::vector<pkg::storage::bulk::Item>> Service::prepareEventsStmts(
    pkg::event::EventsDTO& dto, core::Result<pkg::storage::datatype::StorageColumnsTypes> columns) {
  auto log = logger::Log().With("team_id", dto.TeamID).With("domain_id", dto.DomainID);
  std::vector<pkg::storage::bulk::Item> rows;
  rows.reserve(dto.Events.size());
  if (!columns.ok()) {
    log.WithError(columns.error()).Error("failed to get columns descriptors for events");
    return core::Errorf("%w: %w", ErrColumnsUnavailable, columns.error());
  }
  for (Object& e : dto.Events) {
    // A null element can take no team or domain: it fails its message like any bad event.
    if (e.IsNil()) {
      core::Error err = core::errors::New("event is null");
      log.WithError(err).With("event", "null").Error("event validation and encoding failed");
      return err;
    }
    e.Put("domain__id", sharedutil::cast::Value(dto.DomainID));
    e.Put("team__id", sharedutil::cast::Value(dto.TeamID));
    pkg::storage::bulk::Item row;
    row.TableName = TableOf(e);
    e.OmitEmpty();
    if (core::Error err = ValidateAndEncodeEvent(e, *columns, row.TableName, row.Columns, row.Values)) {
      log.WithError(err).With("event", e.JSON().value_or("")).Error("event validation and encoding failed");
      return err;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {
// One DTO and nothing after it, its numbers kept as text until their column's type reads them,
// so 64-bit values arrive exact.
core::Error DecodeDTO(std::string_view payload, pkg::event::EventsDTO& dto) {
  json::Decoder d(payload);
  d.UseNumber();
  if (core::Error err = d.Decode(dto)) return err;
  std::string_view rest = payload.substr(std::min(d.InputOffset(), payload.size()));
  if (rest.find_first_not_of(" \t\r\n") != std::string_view::npos)
    return core::errors::New("invalid character after top-level value");
  return nullptr;
}
}  // namespace

// Unacknowledged: the queue delivers the batch's messages again.
void Service::leaveBatch(std::string_view why) {
  stream_.reset();
  logger::Log().With("batch_size", static_cast<int64_t>(eventsBatch_.size())).Warn(why);
  eventsBatch_.clear();
  inBatch_.clear();
}

void Service::ack(const Held& h) {
  if (h.m->Ack()) o_.metrics->RegisterMessageAckError();
  // Also when the acknowledgement failed: the message is done with, and comes again only to
  // be acknowledged.
  record_.Ack(h.key);
}

void Service::prepare(const pkg::queue::MessageReader& m, Prepared& out, pkg::event::EventsDTO& dto) {
  // Read while the catalogue read is on its way.
  PlainMessage plain;
  bool isPlain = ReadPlainMessage(m.Payload(), plain);
  auto columns = out.TakeColumns();
  if (isPlain && columns.ok()) {
    if (auto rows = PlainRows(plain, *columns)) {
      logger::Log().With("team_id", plain.team).With("domain_id", plain.domain).Debug("trying to write events");
      out.rows = std::move(*rows);
      return;
    }
  }
  plain = {};
  core::Error decoded = DecodeDTO(m.Payload(), dto);
  if (core::Error err = decoded) {
    logger::Log().WithError(err).Error("failed to unmarshal events dto");
    out.kind = Prepared::Kind::kUndecodable;
    return;
  }
  auto log = logger::Log().With("team_id", dto.TeamID).With("domain_id", dto.DomainID);
  log.Debug("trying to write events");
  auto prepared = prepareEventsStmts(dto, std::move(columns));
  if (!prepared.ok()) {
    log.With("events", json::Marshal(dto.Events))
        .WithError(prepared.error())
        .Error("failed to prepare events insert statements");
    out.kind = core::errors::Is(prepared.error(), ErrColumnsUnavailable) ? Prepared::Kind::kNoCatalogue
                                                                         : Prepared::Kind::kRefused;
    return;
  }
  out.rows = std::move(*prepared);
}

void Service::flushBatch() {
  core::Time start = core::Now();
  // Each message's rows as a range of the batch's one row list (empty when it can never be
  // written), so only a retry copies them.
  struct Range {
    const Held* b;
    size_t first = 0, count = 0;
    bool acked = false;
  };
  std::vector<Range> held;
  std::vector<pkg::storage::bulk::Item> rows;
  std::vector<size_t> owner;  // the range of each row
  // The flush would only wait for the decodes still queued: it takes them on, oldest first,
  // as the stream writes the messages in that order. A decode waits only on a catalogue read,
  // never on the flush lock.
  while (decoders_->RunOne()) {
  }
  for (const auto& b : eventsBatch_) b.p->Wait();
  size_t total = 0;
  for (const auto& b : eventsBatch_) {
    if (b.p->kind == Prepared::Kind::kNoCatalogue)
      return leaveBatch("columns catalogue unavailable, batch left for redelivery");
    total += b.p->rows.size();
  }
  // The stream holds the same rows in the same order as the list below.
  std::unique_ptr<pkg::storage::bulk::Stream> stream = std::move(stream_);
  const bool streamed = stream && total > 0;
  core::Error err;
  if (streamed) err = stream->Finish();
  stream.reset();
  if (streamed && !err) {
    // The next batch is delivered only once this one is acknowledged: that goes first, and
    // the rows, which the store already holds, are not gathered again.
    for (const auto& b : eventsBatch_) ack(b);
    for (const auto& b : eventsBatch_)
      if (b.p->kind == Prepared::Kind::kUndecodable) o_.metrics->RegisterError();
    o_.metrics->RegisterBatchProcessingDuration(err, core::Now().Sub(start));
    logger::Log().With("count", static_cast<int64_t>(total)).Info("events batch successfully written to the database");
    // Freeing the messages and their rows would hold up the delivery of the next batch.
    auto done = std::make_shared<std::vector<Held>>();
    done->reserve(eventsBatch_.capacity());
    std::swap(*done, eventsBatch_);
    inBatch_.clear();
    readers_->Post([done] {});
    return;
  }
  rows.reserve(total);
  for (const auto& b : eventsBatch_) {
    Range& h = held.emplace_back(Range{&b, rows.size(), 0});
    switch (b.p->kind) {
      case Prepared::Kind::kNoCatalogue:
        return leaveBatch("columns catalogue unavailable, batch left for redelivery");
      case Prepared::Kind::kUndecodable:
        o_.metrics->RegisterError();
        continue;
      case Prepared::Kind::kRefused:
        // An event the catalogue refuses drops its message, uncounted.
        continue;
      case Prepared::Kind::kRows:
        break;
    }
    h.count = b.p->rows.size();
    owner.insert(owner.end(), h.count, held.size() - 1);
    std::move(b.p->rows.begin(), b.p->rows.end(), std::back_inserter(rows));
    b.p->rows.clear();
  }
  auto ackRange = [&](Range& h) {
    flushMutex_.AssertHeld();  // the analysis does not see into lambdas
    if (h.acked) return;
    h.acked = true;
    ack(*h.b);
  };
  if (rows.empty()) {
    logger::Log().Warn("no valid events at message, nothing to write");
  } else {
    if (!streamed) err = o_.batchWriter->BulkInsert(rows);
    o_.metrics->RegisterBatchProcessingDuration(err, core::Now().Sub(start));
    if (!err)
      logger::Log()
          .With("count", static_cast<int64_t>(rows.size()))
          .Info("events batch successfully written to the database");
  }
  if (!err) {
    for (auto& h : held) ackRange(h);
    eventsBatch_.clear();
    inBatch_.clear();
    // Freeing the rows would hold up the delivery of the next batch.
    readers_->Post([done = std::make_shared<std::vector<pkg::storage::bulk::Item>>(std::move(rows))] {});
    return;
  }
  logger::Log().WithError(err).Error("flushing events to storage failed");
  // Rows the store took before it failed are never sent again, in this flush or after the
  // message comes back: each is recorded by its message and event.
  std::vector<bool> stored(rows.size(), false);
  auto take = [&](const core::Error& e, const std::vector<size_t>& at) {
    flushMutex_.AssertHeld();
    const auto* p = core::errors::As<pkg::storage::bulk::PartlyStored>(e);
    if (!p) return;
    for (size_t i = 0; i < p->stored.size() && i < at.size(); i++) {
      size_t r = at[i];
      if (!p->stored[i] || stored[r]) continue;
      stored[r] = true;
      const Range& h = held[owner[r]];
      record_.MarkStored(h.b->key, h.b->p->EventOf(r - h.first), h.b->p->events);
    }
  };
  {
    std::vector<size_t> all(rows.size());
    for (size_t i = 0; i < all.size(); i++) all[i] = i;
    take(err, all);
  }
  auto whole = [&](const Range& h) {
    for (size_t i = h.first; i < h.first + h.count; i++)
      if (!stored[i]) return false;
    return true;
  };
  // A fault of the store, whatever else of it still answers: the batch waits, but a message
  // whose rows were all taken, or that can never be written, is done.
  auto leave = [&](std::string_view why) {
    flushMutex_.AssertHeld();
    for (auto& h : held)
      if (whole(h)) ackRange(h);
    leaveBatch(why);
  };
  if (!pkg::storage::bulk::Refused(err)) return leave("events storage failed, batch left for redelivery");
  // Some rows were refused: each message goes alone, and only one the store refuses on its
  // own is dropped.
  std::vector<Range*> refused;
  size_t tried = 0;
  for (auto& h : held) {
    std::vector<pkg::storage::bulk::Item> own;
    std::vector<size_t> at;
    for (size_t i = h.first; i < h.first + h.count; i++)
      if (!stored[i]) {
        own.push_back(rows[i]);
        at.push_back(i);
      }
    if (own.empty()) {
      ackRange(h);
      continue;
    }
    tried++;
    core::Error one = o_.batchWriter->BulkInsert(own);
    if (!one) {
      ackRange(h);
      continue;
    }
    take(one, at);
    if (!pkg::storage::bulk::Refused(one)) {
      // Not yet refused ones wait with the rest; those the store did refuse wait too.
      logger::Log().WithError(one).Error("events storage failed while writing a message alone");
      return leave("events storage failed, rest of batch left for redelivery");
    }
    refused.push_back(&h);
    logger::Log().WithError(one).Error("events of a message refused by the storage");
  }
  // Every message refused alone is no message's fault but the store's: the batch waits. A
  // batch that comes back refused whole kMaxRefusedDeliveries times is the messages' after
  // all, and goes, so that it cannot hold the subscription for ever. A message tried alone
  // with no other beside it (a batch of one) has nothing to tell it from the store: it is
  // taken for refused at once, since holding it back would let one bad value stop every
  // team's intake for several acknowledgement waits.
  if (tried > 1 && refused.size() == tried) {
    bool last = false;
    for (Range* h : refused) last = record_.Refused(h->b->key) >= kMaxRefusedDeliveries || last;
    if (!last) return leaveBatch("every message of the batch refused, batch left for redelivery");
    logger::Log()
        .With("batch_size", static_cast<int64_t>(refused.size()))
        .Error("every message of the batch refused at its last delivery, messages dropped");
  }
  for (Range* h : refused) {
    o_.metrics->RegisterError();
    ackRange(*h);
  }
  eventsBatch_.clear();
  inBatch_.clear();
}

}  // namespace tarvodata::internal::app::writer::event
