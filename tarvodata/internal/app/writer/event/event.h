#pragma once
// The writer: messages of "tarvodata.events" collected into batches, each batch checked
// against the column catalogue and written with one bulk insert, then acknowledged. A batch
// the store or the catalogue cannot take now stays with the queue, which delivers it again; a
// message whose rows the store refuses on their own is acknowledged and counted. A message
// still in the batch at stop stays with the queue too. Across deliveries each row is stored
// once: the rows a store took of a message left with the queue, and the messages acknowledged
// lately, are remembered by queue sequence and not stored again when they come back.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/core/core.h"
#include "platform/core/mutex.h"
#include "sharedutil/json/object.h"
#include "tarvodata/internal/app/writer/event/record.h"
#include "tarvodata/internal/pkg/event/event.h"
#include "tarvodata/internal/pkg/queue/queue.h"
#include "tarvodata/internal/pkg/storage/bulk/bulk.h"
#include "tarvodata/internal/pkg/storage/datatype/datatype.h"

namespace tarvodata::internal::app::writer::event {

// "event field not found": what a key that is no column of its table wraps.
extern const core::Error ErrEventFieldNotFound;
// What a failed catalogue read is wrapped in: the batch waits for redelivery.
extern const core::Error ErrColumnsUnavailable;

class StorageBatchWriter {
 public:
  virtual ~StorageBatchWriter() = default;
  // A refusal by the rows themselves is marked (`bulk::Refused`); rows the store took before
  // it failed are named (`bulk::PartlyStored`).
  virtual core::Error BulkInsert(const std::vector<pkg::storage::bulk::Item>& items) = 0;
  // The same insertion fed while the batch fills; null when the store has none.
  virtual std::unique_ptr<pkg::storage::bulk::Stream> BeginBulkInsert() { return nullptr; }
};

using QueueSubscriber = pkg::queue::QueueSubscriber;

class MetricsRegisterer {
 public:
  virtual ~MetricsRegisterer() = default;
  virtual void RegisterBatchProcessingDuration(const core::Error& err, core::Duration d) = 0;
  virtual void RegisterError() = 0;
  virtual void RegisterEvent() = 0;
  virtual void RegisterMessageAckError() = 0;
};

class DictionaryClient {
 public:
  virtual ~DictionaryClient() = default;
  virtual core::Result<pkg::storage::datatype::StorageColumnsTypes> GetSchemaColumns() = 0;
};

// The table of an event by its "type" (exact text): "pos_events", "alerts", "audit_events",
// "counter_events", else "events".
std::string TableOf(const sharedutil::json::Object& event);
// The same by the value of "type" (absent: nil).
std::string TableOfType(const sharedutil::cast::Value& type);

// The event's keys in byte order, each a column of the table, with their values encoded to
// the columns' types.
core::Error ValidateAndEncodeEvent(const sharedutil::json::Object& event,
                                   const pkg::storage::datatype::StorageColumnsTypes& columns, const std::string& table,
                                   std::vector<std::string>& out_columns,
                                   std::vector<sharedutil::cast::Value>& out_values);

// A message read straight from its text, without decoding it into objects: its team, its
// domain and each event's keys (views into the text, which outlives it) and values.
struct PlainMessage {
  std::string team;
  int64_t domain = 0;
  std::vector<std::pair<std::string_view, sharedutil::cast::Value>> pairs;
  // Where each event's pairs end.
  std::vector<size_t> ends;
};
// False when the text is not plain enough for that (escaped or duplicate keys, fields of
// other types, unknown keys, no JSON): then only the general decoder tells what becomes of it.
bool ReadPlainMessage(std::string_view payload, PlainMessage& out);
// Its rows, exactly those the decoded message gives, its values moved into them; nullopt for
// a message with an event the catalogue refuses, which the general path reports.
std::optional<std::vector<pkg::storage::bulk::Item>> PlainRows(
    PlainMessage& m, const pkg::storage::datatype::StorageColumnsTypes& columns);
// Both at once.
std::optional<std::vector<pkg::storage::bulk::Item>> RowsFromPayload(
    std::string_view payload, const pkg::storage::datatype::StorageColumnsTypes& columns);

// A batch refused message by message comes again this many times before its messages are
// taken for refused on their own.
inline constexpr int kMaxRefusedDeliveries = 5;

// The acknowledgement wait of the writer's subscription, at least 30 s: a message may wait a
// flush period in its batch and about as long for the flush before it, then its own flush may
// take `insertLimit`, the longest one insert statement of the store may go unanswered (none
// when zero). Whole seconds, rounded up.
core::Duration AckWait(core::Duration period, core::Duration insertLimit);

// A batch is written while it fills only when its flush period is at most this, well within
// the stores' limits for a silent connection.
inline constexpr core::Duration kMaxStreamedPeriod = 30 * core::Second;

// Threads that decode a batch's messages: a third of the cores, at least one, at most the
// batch size (and 16).
int DecodeThreads(int batchSize);

class Service {
 public:
  struct Options {
    std::shared_ptr<StorageBatchWriter> batchWriter;
    std::shared_ptr<QueueSubscriber> queueClient;
    std::shared_ptr<MetricsRegisterer> metrics;
    std::shared_ptr<DictionaryClient> dictClient;
    int batchSize = 1;
    core::Duration batchFlushPeriod = 10 * core::Second;
  };
  explicit Service(Options o);
  ~Service();

  // Starts the flush ticker and subscribes with the batch size as the in-flight limit.
  core::Error Start();
  // Unsubscribes, waits for a flush in flight and ends the ticker; neither flushes nor
  // acknowledges what the batch holds, and nothing after.
  void Stop();
  // The subscription's handler.
  void ProcessEvent(pkg::queue::MessageReader& m);

  // One message's rows, or the error that drops the whole message.
  core::Result<std::vector<pkg::storage::bulk::Item>> PrepareEventsStmts(pkg::event::EventsDTO& dto);

 private:
  struct Prepared;
  class Preparers;
  struct Held {
    std::shared_ptr<pkg::queue::MessageReader> m;
    std::shared_ptr<Prepared> p;
    uint64_t key = 0;  // the message's entry in the record
  };

  core::Result<std::vector<pkg::storage::bulk::Item>> prepareEventsStmts(
      pkg::event::EventsDTO& dto, core::Result<pkg::storage::datatype::StorageColumnsTypes> columns);
  // Decodes one message into dto and prepares its rows with the catalogue read made for it;
  // runs on a preparer thread.
  void prepare(const pkg::queue::MessageReader& m, Prepared& out, pkg::event::EventsDTO& dto);
  void flushBatch() TC_REQUIRES(flushMutex_);
  void leaveBatch(std::string_view why) TC_REQUIRES(flushMutex_);
  void ack(const Held& h) TC_REQUIRES(flushMutex_);

  Options o_;
  core::Mutex flushMutex_;
  // Each message with its rows, prepared while the rest of the batch arrives.
  std::vector<Held> eventsBatch_ TC_GUARDED_BY(flushMutex_);
  bool stopped_ TC_GUARDED_BY(flushMutex_) = false;
  // Messages of the batch by key: one delivered again while its first delivery waits in the
  // batch is left to that one's acknowledgement.
  std::unordered_set<uint64_t> inBatch_ TC_GUARDED_BY(flushMutex_);
  // What the store holds of messages that may come again, and the deliveries of those whose
  // whole batch was refused message by message.
  DeliveryRecord record_ TC_GUARDED_BY(flushMutex_);
  // The insertion of the batch that fills, fed with each message's rows as they are made;
  // only the flush finishes it, so nothing is stored before then.
  std::unique_ptr<pkg::storage::bulk::Stream> stream_ TC_GUARDED_BY(flushMutex_);
  std::jthread ticker_;
  // Last: their threads end before anything they use; the decoders first, as they wait on
  // the readers' catalogue reads.
  std::unique_ptr<Preparers> readers_;
  std::unique_ptr<Preparers> decoders_;
};

}  // namespace tarvodata::internal::app::writer::event
