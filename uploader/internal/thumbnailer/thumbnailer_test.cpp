// The thumbnailer over PostgreSQL, a local store and the NATS Streaming stand-in.
#include "uploader/internal/thumbnailer/thumbnailer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "platform/image/image.h"
#include "testing/pg/pg.h"
#include "testing/require/require.h"
#include "uploader/internal/repository/repository.h"
#include "uploader/internal/storage/storage.h"
#include "uploader/internal/testing/hooks.h"
#include "uploader/internal/testing/images.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::thumbnailer {
namespace {

namespace fs = std::filesystem;

// Counts attempts through RecordThumbnailTime, which MakeThumbnail calls on leaving, whether it
// succeeded or failed, once the file is known to be an image or video without a thumbnail. The
// counter is atomic because queue workers may report from several threads.
class CountingMetrics : public FileMetrics {
 public:
  void CountFile(const std::string&, const std::string&) override {}
  void MeasureTotalProcessedFilesBytes(const std::string&, int64_t, const std::string&) override {}
  void RecordThumbnailTime(core::Duration, const std::string&) override { attempts++; }
  std::atomic<int> attempts{0};
};

// A store that counts the bytes read out of it.
class CountingStore : public Storage {
 public:
  explicit CountingStore(std::unique_ptr<Storage> s) : s_(std::move(s)) {}
  core::Error WriteFile(const model::File& f, std::string_view d) override { return s_->WriteFile(f, d); }
  core::Error WriteFileFromStream(const model::File& f, io::Reader& r) override {
    return s_->WriteFileFromStream(f, r);
  }
  core::Result<std::string> GetFile(const std::string& key) override {
    auto r = s_->GetFile(key);
    // A failed read adds nothing.
    if (r.ok()) read += static_cast<int64_t>(r->size());
    return r;
  }
  core::Result<std::unique_ptr<io::Reader>> GetFileStream(const std::string& key) override {
    auto r = TC_TRY(s_->GetFileStream(key));
    // Opening a stream counts nothing yet; the wrapper adds the bytes as they are taken.
    return std::unique_ptr<io::Reader>(std::make_unique<Counted>(std::move(r), read));
  }
  core::Error RemoveFile(const std::string& key) override { return s_->RemoveFile(key); }
  core::Result<std::string> InitMultipartFileWrite(const model::File& f) override {
    return s_->InitMultipartFileWrite(f);
  }
  core::Result<model::FilePart> WriteMultipartFile(const std::string& k, const std::string& u, int n, io::Reader& r,
                                                   int64_t size) override {
    return s_->WriteMultipartFile(k, u, n, r, size);
  }
  core::Error CommitMultipartFile(const model::File& f) override { return s_->CommitMultipartFile(f); }
  core::Error AbortMultipartFile(const model::File& f) override { return s_->AbortMultipartFile(f); }
  core::Result<std::string> GenerateDownloadLink(const std::string& key) override {
    return s_->GenerateDownloadLink(key);
  }
  std::atomic<int64_t> read{0};

 private:
  // Counts what each Read returned, so a stream dropped halfway adds just the part that was read.
  // It refers to the store's own counter, so the store must outlive its readers.
  class Counted : public io::Reader {
   public:
    Counted(std::unique_ptr<io::Reader> r, std::atomic<int64_t>& n) : r_(std::move(r)), n_(n) {}
    core::Result<size_t> Read(char* p, size_t size) override {
      size_t n = TC_TRY(r_->Read(p, size));
      n_ += static_cast<int64_t>(n);
      return n;
    }

   private:
    std::unique_ptr<io::Reader> r_;
    std::atomic<int64_t>& n_;
  };
  std::unique_ptr<Storage> s_;
};

// Gives each test a repository on the test database and a store in a folder of its own. The
// thumbnailers are local to the tests and keep references to these members, so they are gone
// before the fixture is.
class Thumbs : public tctest::pg::DatabaseTest {
 protected:
  void SetUpDatabase() override {
    auto pool = DB().NewPool();
    ASSERT_TRUE(pool.ok());
    repo_ = repository::NewPostgresRepositoryOnPool(*pool);
    ASSERT_FALSE(repo_->InitModel(false));
    // The random suffix keeps runs at the same time out of each other's folders.
    dir_ = "/tmp/upl-thumbs-" + core::NewUUID().substr(0, 8);
    fs::create_directories(dir_);
    store_ = std::make_unique<CountingStore>(storage::NewLocalFileStore(dir_));
  }
  void TearDown() override {
    // dir_ is still empty when the set-up stopped at an earlier assertion, and then there is no
    // folder to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // A stored "image" of n bytes whose record says `recorded` bytes.
  uint32_t StoreFile(size_t n, int64_t recorded) {
    model::File f;
    f.key = core::NewUUID();
    f.type = "photo";
    f.mime_type = "image/png";
    // The size is set twice: the true length for writing the object, then the recorded one for the
    // metadata. The body is no decodable image, which is enough for files that are refused by
    // their length.
    f.size = static_cast<int64_t>(n);
    std::string body(n, 'x');
    io::ViewReader r(body);
    EXPECT_FALSE(store_->WriteFileFromStream(f, r));
    f.size = recorded;
    f.state = 3;
    EXPECT_FALSE(repo_->CreateFileMetadata(f));
    return f.id;
  }
  std::unique_ptr<Repository> repo_;
  std::string dir_;
  std::unique_ptr<CountingStore> store_;
  CountingMetrics metrics_;
};

TEST_F(Thumbs, LargeImagesAreNotReadWhole) {
  Settings s;
  s.workers = 0;
  // A bound of 1 MiB, so that objects of 3 MiB are clearly over it.
  s.max_source_bytes = 1 << 20;
  auto t = NewThumbnailer(logging::Logger(), s, *repo_, *store_, metrics_);
  ASSERT_TRUE(t.ok());
  // Refused by its recorded size: nothing read.
  uint32_t big = StoreFile(3 << 20, 3 << 20);
  core::Error e = (*t)->Thumbnail(big);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("too large for a thumbnail"), std::string::npos) << e.Message();
  // MakeThumbnail compares the recorded size before it takes a slot or opens the stream.
  EXPECT_EQ(store_->read.load(), 0);
  // A record that understates its object: reading stops past the bound.
  uint32_t lying = StoreFile(3 << 20, 100);
  // The recorded 100 bytes pass that first comparison, so it is ReadBounded that has to notice the
  // real length.
  e = (*t)->Thumbnail(lying);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("too large for a thumbnail"), std::string::npos) << e.Message();
  // ReadBounded reads in chunks of at most 1 MiB and compares after each. A full first chunk makes
  // exactly 1048576 bytes, which is not over the bound; the second can bring it to 2 MiB, which
  // is. The third is never read.
  EXPECT_LE(store_->read.load(), (1 << 20) + (1 << 20));
  // Both refusals happen after the time recorder is set up, so each counts as an attempt.
  EXPECT_EQ(metrics_.attempts.load(), 2);
}

// Re-encodes the bitmap at its own size, so only the format changes. A failure is reported and
// gives an empty string; ASSERT can't be used in a function that returns a value.
std::string PNG(int w, int h) {
  auto png = image::Resize(testsupport::Bitmap(w, h), {.width = w, .height = h, .format = image::Format::kPNG});
  EXPECT_TRUE(png.ok()) << png.error().Message();
  return png.ok() ? *png : "";
}

// The most memory this process has held.
int64_t PeakResidentBytes() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // The kernel gives the value in kB after the six characters of the label, and stoll skips the
  // blanks and stops at the unit: a line with 2048 kB gives 2097152.
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  // No such line was found.
  return -1;
}

// A conversion's result is held to the bound of a source, decided from the header: a scale
// that would make a larger image is the client's mistake (400), and nothing is decoded for it.
TEST_F(Thumbs, ConversionsAreBoundedLikeTheirSource) {
  Settings s;
  s.workers = 0;
  auto t = NewThumbnailer(logging::Logger(), s, *repo_, *store_, metrics_);
  ASSERT_TRUE(t.ok());
  // The shapes matter: a tiny source with a huge scale, a strip whose long side grows with its
  // short one, and an ordinary picture.
  const std::string dot = PNG(1, 1), wide = PNG(10000, 1), photo = PNG(1000, 500);
  struct Case {
    const std::string* image;
    std::optional<int64_t> scale;
    int status;  // 0: converted
    std::string message;
  };
  // The scale sets the shorter side and the other follows. The single pixel at 100000 would become
  // 100000 x 100000, and the strip at 10001 would become 100010000 x 10001. With INT64_MAX the
  // product is just under 2^126, which still fits the 128-bit arithmetic in Convert.
  const std::vector<Case> cases = {
      {&dot, 100000, 400, "scaleTo 100000 gives an image of more than 100000000 pixels"},
      {&dot, INT64_MAX, 400, "scaleTo 9223372036854775807 gives an image of more than 100000000 pixels"},
      {&wide, 10001, 400, "scaleTo 10001 gives an image of more than 100000000 pixels"},
      {&dot, 0, 400, "invalid scaleTo 0"},
      {&dot, -5, 400, "invalid scaleTo -5"},
      {&photo, 100, 0, ""},
      {&dot, std::nullopt, 0, ""},
  };
  // Taken after the sources are made, so that encoding them doesn't count against the conversions.
  const int64_t before = PeakResidentBytes();
  for (const auto& c : cases) {
    auto out = (*t)->Convert(*c.image, "image/png", c.scale);
    std::string name = c.scale ? std::to_string(*c.scale) : "none";
    if (c.status == 0) {
      ASSERT_TRUE(out.ok()) << name << ": " << out.error().Message();
      continue;
    }
    ASSERT_FALSE(out.ok()) << name;
    EXPECT_EQ(utils::StatusOf(out.error()), c.status) << name;
    EXPECT_EQ(out.error().Message(), c.message) << name;
  }
  // The peak never falls, so a buffer that was already freed still shows. At three bytes a pixel,
  // an image at the bound of 100000000 pixels would take about 300 MB, far above the 64 MiB
  // allowed here.
  EXPECT_LT(PeakResidentBytes() - before, int64_t{64} << 20) << "a refused conversion held memory";
  auto scaled = (*t)->Convert(photo, "image/jpeg", 100);
  ASSERT_TRUE(scaled.ok());
  // The mime type given to Convert chooses the output format; the source is still a PNG. The
  // shorter side goes from 500 to 100, and the width becomes 1000 * 100 / 500 = 200.
  EXPECT_EQ(image::Probe(*scaled)->width, 200);
  EXPECT_EQ(image::Probe(*scaled)->height, 100);
  // Content of another format is refused before any decoder sees it.
  auto svg = (*t)->Convert("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\"/>", "image/png", 5);
  ASSERT_FALSE(svg.ok());
  // The message comes from the probe of the header, which Convert runs before it takes a slot, so
  // the claimed mime type doesn't help.
  EXPECT_EQ(svg.error().Message(), "image: not a JPEG, PNG, GIF, BMP or TIFF image");
}

// Decodes take one of a fixed number of slots; beyond them a caller waits, then is refused
// with 503, and a slot given back serves the next.
TEST_F(Thumbs, DecodesBeyondTheSlotsWaitThenAreRefused) {
  testsupport::HookedStorage hooked(*store_);
  Settings s;
  s.workers = 0;
  s.max_decodes = 1;
  // Short, so that the refusal comes quickly; the default is 30 seconds.
  s.decode_wait = 200 * core::Millisecond;
  auto t = NewThumbnailer(logging::Logger(), s, *repo_, hooked, metrics_);
  ASSERT_TRUE(t.ok());
  model::File f;
  f.key = core::NewUUID();
  f.type = "photo";
  // A thumbnail accepts a source of any image/ type, while Convert takes only PNG and JPEG as its
  // mime type.
  f.mime_type = "image/bmp";
  std::string bmp = testsupport::Bitmap(64, 48);
  f.size = static_cast<int64_t>(bmp.size());
  io::ViewReader r(bmp);
  ASSERT_FALSE(store_->WriteFileFromStream(f, r));
  f.state = 3;
  ASSERT_FALSE(repo_->CreateFileMetadata(f));
  // A thumbnail holds the one slot while its source is read.
  std::latch reading(1), release(1);
  hooked.before = [&](std::string_view op, const std::string& key) {
    // Other operations must pass straight through: the same thumbnail later writes its result, and
    // a second count_down would take the latch below zero, which is undefined.
    if (op != "GetFileStream" || key != f.key) return;
    reading.count_down();
    release.wait();
  };
  core::Error held;
  // The thread writes held, and it is read only after join, so it needs no lock.
  std::thread first([&] { held = (*t)->Thumbnail(f.id); });
  // MakeThumbnail takes its slot before it opens the stream, so once the hook has run the slot is
  // known to be in use.
  reading.wait();
  // This calls the image library directly and takes no slot, so it works while the only one is
  // held.
  const std::string png = PNG(20, 10);
  // A 20 x 10 image without a scale passes every check on its size, so the call gets as far as the
  // slots and waits out the 200 ms there.
  auto busy = (*t)->Convert(png, "image/jpeg", std::nullopt);
  ASSERT_FALSE(busy.ok()) << "a second decode ran beside the first";
  EXPECT_EQ(utils::StatusOf(busy.error()), 503);
  EXPECT_EQ(busy.error().Message(), "too many images are being processed, try again later");
  release.count_down();
  first.join();
  EXPECT_FALSE(held) << held.Message();
  // The first thumbnail gave its slot back when its source was decoded, so the same conversion now
  // goes through.
  EXPECT_TRUE((*t)->Convert(png, "image/jpeg", std::nullopt).ok());
}

// Several workers start on a queue that already holds messages: the first worker serves
// (and re-queues) while the others are still being made.
TEST_F(Thumbs, WorkersStartOnABacklog) {
  const char* url = std::getenv("TC_NATS_URL");
  const char* cluster = std::getenv("TC_STAN_CLUSTER");
  TC_REQUIRE(url && cluster, "TC_NATS_URL/TC_STAN_CLUSTER not set");
  Settings s;
  s.workers = 1;
  s.max_fails = 3;
  s.queue.url = url;
  s.queue.cluster_id = cluster;
  s.queue.client_id = "thumbs-test";
  // A subject of its own keeps messages left by other runs out of the count.
  s.queue.subject = "thumbs-" + core::NewUUID().substr(0, 8);
  s.queue.group = "thumbnailers";
  s.queue.durable = true;
  // The durable group exists and has no member: what a restart finds.
  {
    // Starting a worker creates the durable group and closing it leaves the group without members,
    // so messages published from then on are kept for it.
    auto first = NewThumbnailer(logging::Logger(), s, *repo_, *store_, metrics_);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    ASSERT_FALSE((*first)->CloseThumbnailer());
  }
  // Files whose objects are missing: every attempt fails and is queued again.
  constexpr int kFiles = 20;
  {
    queue::Settings ps = s.queue;
    // A client id may be connected only once per cluster, so the publisher needs another than the
    // workers. Its separate group keeps it from taking a share of their messages.
    ps.client_id = "thumbs-test-publisher";
    ps.group = "publishers-" + core::NewUUID().substr(0, 8);
    ps.durable = false;
    auto pub = queue::NewNatsStreamingClient(logging::Logger(), ps);
    ASSERT_TRUE(pub.ok()) << pub.error().Message();
    for (int i = 0; i < kFiles; ++i) {
      model::File f;
      f.key = core::NewUUID();
      f.type = "photo";
      f.mime_type = "image/png";
      // Within the size bound, so an attempt goes on to open the object and fails there.
      f.size = 10;
      f.state = 3;
      ASSERT_FALSE(repo_->CreateFileMetadata(f));
      // The same JSON and closing newline that the thumbnailer's own Publish sends, with no
      // failures counted yet.
      ASSERT_FALSE((*pub)->Publish(core::Sprintf("{\"fileId\":%d,\"failsCount\":0}\n", f.id)));
    }
    ASSERT_FALSE((*pub)->Subscribe([](std::string_view) { return core::Error(); }));
    ASSERT_FALSE((*pub)->Close());
  }
  // StartWorkers creates all four brokers before it subscribes the first, because a handler may
  // re-queue through the front of that list at once.
  s.workers = 4;
  auto t = NewThumbnailer(logging::Logger(), s, *repo_, *store_, metrics_);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // Every file is tried up to the limit, none lost.
  core::Time end = core::Now().Add(30 * core::Second);
  // Each file is tried with failsCount 0, 1 and 2; the third failure reaches max_fails and the
  // message is dropped. That makes 20 * 3 = 60 attempts, and the deadline ends the wait if some
  // never come.
  while (metrics_.attempts.load() < kFiles * s.max_fails && core::Now().Sub(end) < core::Duration())
    core::SleepFor(50 * core::Millisecond);
  // Leaves time for an attempt too many to show up, so the equality below catches extra tries as
  // well as lost ones.
  core::SleepFor(200 * core::Millisecond);
  EXPECT_EQ(metrics_.attempts.load(), kFiles * s.max_fails);
  EXPECT_FALSE((*t)->CloseThumbnailer());
}

}  // namespace
}  // namespace uploader::internal::thumbnailer
