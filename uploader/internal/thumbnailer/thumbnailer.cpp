#include "uploader/internal/thumbnailer/thumbnailer.h"

#include <chrono>
#include <future>
#include <map>
#include <semaphore>
#include <thread>
#include <utility>

#include "platform/core/mutex.h"
#include "platform/image/image.h"
#include "platform/json/json.h"
#include "uploader/internal/utils/utils.h"

namespace uploader::internal::thumbnailer {

namespace {

struct FileForThumbnail {
  uint32_t fileId = 0;
  int64_t failsCount = 0;
  static constexpr auto fields() {
    return std::make_tuple(dyn::F("fileId", &FileForThumbnail::fileId),
                           dyn::F("failsCount", &FileForThumbnail::failsCount));
  }
};

// Decoding costs a core and the decoded size in memory: at most so many images at once in
// the process, the others wait their turn for a while.
class DecodeSlots {
 public:
  DecodeSlots(int slots, core::Duration wait)
      : free_(slots > 0 ? slots : std::max(1, static_cast<int>(std::thread::hardware_concurrency()))), wait_(wait) {}
  class Held {
   public:
    explicit Held(std::counting_semaphore<>* s) : s_(s) {}
    Held(Held&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (s_) s_->release();
    }

   private:
    std::counting_semaphore<>* s_;
  };
  // A slot, given back when the result goes; 503 when none came free in time.
  core::Result<Held> Take() {
    if (!free_.try_acquire_for(std::chrono::nanoseconds(wait_.Nanoseconds())))
      return utils::NewHTTPError(503, "too many images are being processed, try again later");
    return Held(&free_);
  }

 private:
  std::counting_semaphore<> free_;
  core::Duration wait_;
};

class DefaultThumbnailer : public Thumbnailer {
 public:
  DefaultThumbnailer(logging::Logger log, const Settings& s, Repository& repo, Storage& storage, FileMetrics& m)
      : log_(std::move(log)),
        s_(s),
        repo_(repo),
        storage_(storage),
        metrics_(m),
        slots_(s.max_decodes, s.decode_wait) {}

  core::Error StartWorkers() {
    for (int i = 0; i < s_.workers; ++i) {
      queue::Settings qs = s_.queue;
      qs.client_id = s_.queue.client_id + "_" + core::NewUUID();
      brokers_.push_back(TC_TRY(queue::NewNatsStreamingClient(log_, qs)));
    }
    // A backlog is served (and re-queued through the first broker) as soon as a handler is
    // there, so the list of brokers is complete before any handler is.
    for (auto& b : brokers_) TC_CHECK(b->Subscribe([this](std::string_view data) { return Serve(data); }));
    return nullptr;
  }

  core::Error CloseThumbnailer() override {
    for (auto& b : brokers_)
      if (core::Error e = b->Close()) return e;
    return nullptr;
  }

  core::Result<std::string> Convert(std::string_view img, const std::string& mime,
                                    std::optional<int64_t> scale) override {
    image::Format fmt;
    if (mime == "image/png")
      fmt = image::Format::kPNG;
    else if (mime == "image/jpeg")
      fmt = image::Format::kJPEG;
    else
      return core::errors::New("unsupported mime type");
    if (static_cast<int64_t>(img.size()) > s_.max_source_bytes)
      return core::Errorf("image of %d bytes is too large to convert (at most %d)", img.size(), s_.max_source_bytes);
    auto size = TC_TRY(image::Probe(img, true));
    if (size.width <= 0 || size.height <= 0) return core::errors::New("image has a side of 0 pixels");
    // The result is bounded like a source, from the header alone: nothing is decoded for a
    // size that would be refused. Wide arithmetic, since the scale is the client's.
    const int64_t max_pixels = image::Limits().max_pixels;
    __int128 w = size.width, h = size.height;
    if (scale) {
      if (*scale <= 0) return utils::NewHTTPError(400, core::Sprintf("invalid scaleTo %d", *scale));
      if (w < h)
        h = h * *scale / w, w = *scale;
      else
        w = w * *scale / h, h = *scale;
      if (w * h > max_pixels)
        return utils::NewHTTPError(
            400, core::Sprintf("scaleTo %d gives an image of more than %d pixels", *scale, max_pixels));
    } else if (w * h > max_pixels) {
      return utils::NewHTTPError(400, core::Sprintf("an image of %dx%d pixels is more than the allowed %d", size.width,
                                                    size.height, max_pixels));
    }
    auto slot = TC_TRY(slots_.Take());
    image::ResizeOptions o;
    o.width = static_cast<int>(w);
    o.height = static_cast<int>(h);
    o.autorotate = true;
    o.format = fmt;
    o.jpeg_quality = 70;
    return image::Resize(img, o);
  }

  int GetThumbnailWidth() const override { return s_.width; }
  int GetThumbnailHeight() const override { return s_.height; }
  int64_t GetMaxSourceBytes() const override { return s_.max_source_bytes; }

  // One thumbnail of a file is made at a time: a request for a file whose thumbnail is under
  // way waits for it and shares its outcome, so concurrent requests decode the image once. The
  // flight ends on every way out: a throw reaches its waiters as well, and the next request
  // starts afresh.
  core::Error Thumbnail(uint32_t file_id) override {
    std::optional<std::promise<core::Error>> mine;
    std::shared_future<core::Error> flight;
    {
      core::MutexLock lk(flights_mu_);
      if (auto it = flights_.find(file_id); it != flights_.end()) {
        flight = it->second;
      } else {
        mine.emplace();
        flight = mine->get_future().share();
        flights_.emplace(file_id, flight);
      }
    }
    if (!mine) return flight.get();
    auto land = [&] {
      core::MutexLock lk(flights_mu_);
      flights_.erase(file_id);
    };
    core::Error err;
    try {
      err = MakeThumbnail(file_id);
    } catch (...) {
      land();
      mine->set_exception(std::current_exception());
      throw;
    }
    land();
    mine->set_value(err);
    return err;
  }

  core::Error ThumbnailAsync(uint32_t file_id) override { return Publish(FileForThumbnail{file_id, 0}); }

 private:
  core::Error MakeThumbnail(uint32_t file_id) {
    core::Time start = core::Now();
    auto f = TC_TRY(repo_.GetFileMetadataByID(file_id));
    // Made meanwhile (by a request, or by the queue after one): a file has one thumbnail.
    if (f.thumbnail_id != 0) return nullptr;
    bool image = f.mime_type.rfind("image/", 0) == 0, video = f.mime_type.rfind("video/", 0) == 0;
    if (!image && !video) return nullptr;
    core::ScopeExit record([&] { metrics_.RecordThumbnailTime(core::Now().Sub(start), f.type); });
    if (video) return core::errors::New("video thumbnail operation not supported for windows");
    if (f.size > s_.max_source_bytes)
      return core::Errorf("image of %d bytes is too large for a thumbnail (at most %d)", f.size, s_.max_source_bytes);
    std::string jpeg;
    {
      // The slot covers the source held in memory and its decoding, not the store's writes.
      auto slot = TC_TRY(slots_.Take());
      std::string src = TC_TRY(ReadBounded(f.key));
      image::ResizeOptions o;
      o.width = s_.width;
      o.height = s_.height;
      o.format = image::Format::kJPEG;
      o.jpeg_quality = 70;
      jpeg = TC_TRY(image::Resize(src, o));
    }
    model::File obj;
    obj.key = TC_TRY(utils::GenerateFileKey());
    obj.mime_type = "image/jpeg";
    obj.size = static_cast<int64_t>(jpeg.size());
    io::ViewReader r(jpeg);
    TC_CHECK(storage_.WriteFileFromStream(obj, r));
    model::Thumbnail t;
    t.key = obj.key;
    t.file_id = f.id;
    t.mime_type = "image/jpeg";
    t.size = obj.size;
    if (core::Error e = repo_.CreateThumbnail(t)) {
      (void)storage_.RemoveFile(obj.key);
      // Another instance (or a worker) made one meanwhile: a file has one thumbnail, and
      // that one serves.
      if (auto again = repo_.GetFileMetadataByID(file_id); again.ok() && again->thumbnail_id != 0) return nullptr;
      return e;
    }
    return nullptr;
  }

  // The stored object, refused once it proves longer than the bound.
  core::Result<std::string> ReadBounded(const std::string& key) {
    auto r = TC_TRY(storage_.GetFileStream(key));
    std::string out;
    size_t limit = static_cast<size_t>(s_.max_source_bytes);
    size_t chunk = std::min<size_t>(limit + 1, 1 << 20);
    for (;;) {
      size_t at = out.size();
      out.resize(at + chunk);
      size_t n = TC_TRY(r->Read(out.data() + at, chunk));
      out.resize(at + n);
      if (n == 0) return out;
      if (out.size() > limit)
        return core::Errorf("image is too large for a thumbnail (more than %d bytes)", s_.max_source_bytes);
    }
  }

  core::Error Publish(const FileForThumbnail& m) {
    if (brokers_.empty()) return core::errors::New("no configured async workers");
    std::string text = json::Marshal(m);
    log_.With("forThumbnail", logging::RawJSON{text}).Debug("publishing event for async thumbnail");
    return brokers_.front()->Publish(text + "\n");
  }

  core::Error Serve(std::string_view data) {
    FileForThumbnail m;
    if (json::Unmarshal(data, m)) {
      log_.With("eventLost", true).Error("async thumbnail creation failed: unable to decode file id");
      return nullptr;
    }
    logging::Logger l = log_.With("forThumbnail", logging::RawJSON{json::Marshal(m)});
    l.Debug("async thumbnail creation in progress");
    core::Error err;
    try {
      err = Thumbnail(m.fileId);
    } catch (const std::exception& e) {
      err = core::Errorf("thumbnail failed: %s", e.what());
    } catch (...) {
      err = core::errors::New("thumbnail failed");
    }
    if (!err) {
      l.Debug("thumbnail successfully created");
      return nullptr;
    }
    l.With("err", err).Error("async thumbnail creation failed");
    m.failsCount++;
    if (m.failsCount >= s_.max_fails) {
      log_.WithFields(
              {{"failsCount", m.failsCount}, {"maxFails", s_.max_fails}, {"fileId", m.fileId}, {"eventLost", true}})
          .Warn("async thumbnail creation failed too many times");
      return nullptr;
    }
    if (core::Error e = Publish(m))
      log_.WithError(e).With("eventLost", true).Error("file requeue for thumbnail failed");
    else
      log_.Debug("file requeue successful");
    return nullptr;
  }

  logging::Logger log_;
  Settings s_;
  Repository& repo_;
  Storage& storage_;
  FileMetrics& metrics_;
  DecodeSlots slots_;
  std::vector<std::unique_ptr<queue::MessagesBroker>> brokers_;
  core::Mutex flights_mu_;
  std::map<uint32_t, std::shared_future<core::Error>> flights_ TC_GUARDED_BY(flights_mu_);
};

}  // namespace

core::Result<std::unique_ptr<Thumbnailer>> NewThumbnailer(logging::Logger log, const Settings& s, Repository& repo,
                                                          Storage& storage, FileMetrics& metrics) {
  auto t = std::make_unique<DefaultThumbnailer>(std::move(log), s, repo, storage, metrics);
  if (s.workers > 0) {
    if (core::Error e = t->StartWorkers()) {
      (void)t->CloseThumbnailer();
      return e;
    }
  }
  return std::unique_ptr<Thumbnailer>(std::move(t));
}

}  // namespace uploader::internal::thumbnailer
