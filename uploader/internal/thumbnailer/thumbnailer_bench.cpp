// Thumbnails of a fixed set of photographs through the service's thumbnailer against
// vipsthumbnail on the same files. Images per second are the counters to compare.
//   uploader_thumbnail_bench [--benchmark_...]   (TC_BENCH_PHOTOS: a folder of JPEGs; else
//   eight 3000 x 2000 pictures are made with the vips tool)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "uploader/internal/thumbnailer/thumbnailer.h"

namespace {

namespace fs = std::filesystem;
using namespace uploader;
using internal::model::File;
using internal::model::FilePart;
using internal::model::Quota;
using internal::model::Thumbnail;

// Binary mode keeps the bytes as stored. A file that can't be opened gives an empty string,
// because its iterator is at the end from the start.
std::string Read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The list is built on the first call and kept for the life of the process, so both benchmarks
// work on the same files in the same order, and making the pictures is paid for once.
std::vector<fs::path> Photos() {
  static std::vector<fs::path> files = [] {
    std::vector<fs::path> out;
    std::string dir;
    if (const char* d = std::getenv("TC_BENCH_PHOTOS")) {
      dir = d;
    } else {
      // The folder is kept between runs and pictures already there are reused. After changing the
      // recipe below, delete the old files, or they go on being measured.
      dir = "/tmp/upl-thumb-bench";
      fs::create_directories(dir);
      for (int i = 0; i < 8; ++i) {
        std::string p = dir + "/photo" + std::to_string(i) + ".jpg";
        if (fs::exists(p)) continue;
        // Noise with colour and a gradient looks enough like a photograph to a codec.
        std::string cmd = "vips gaussnoise " + dir + "/n.v 3000 2000 --sigma " + std::to_string(20 + i * 5) +
                          " && vips bandjoin \"" + dir + "/n.v " + dir + "/n.v " + dir + "/n.v\" " + dir +
                          "/c.v && vips cast " + dir + "/c.v " + dir + "/c8.v uchar && vips copy " + dir + "/c8.v " +
                          p + "[Q=90]";
        // A failed command ends the whole run, since a smaller set of pictures would give figures
        // that can't be compared.
        if (std::system(cmd.c_str()) != 0) std::abort();
      }
    }
    // Just the exact extension .jpg counts, so photo.jpeg and photo.JPG are passed over, and so
    // are the .v files the vips commands leave in the same folder.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".jpg") out.push_back(e.path());
    // A directory is listed in no set order; sorting fixes which photo gets which id.
    std::sort(out.begin(), out.end());
    return out;
  }();
  return files;
}

// Serves the photos from memory and drops what is written, so that the disk has no part in the
// service's figure.
class MemStorage : public Storage {
 public:
  std::map<std::string, std::string> objects;
  core::Error WriteFile(const File&, std::string_view) override { return nullptr; }
  core::Error WriteFileFromStream(const File& f, io::Reader& r) override {
    // The thumbnail is still read to its end, as a real store would do, and DoNotOptimize keeps
    // the compiler from discarding that result.
    auto data = io::ReadAll(r);
    if (!data.ok()) return data.error();
    benchmark::DoNotOptimize(data->size());
    return nullptr;
  }
  core::Result<std::string> GetFile(const std::string& key) override { return objects.at(key); }
  core::Result<std::unique_ptr<io::Reader>> GetFileStream(const std::string& key) override {
    // The reader views the string inside the map without owning it, so the entry must stay
    // unchanged while a reader is in use. An unknown key throws from at().
    return std::unique_ptr<io::Reader>(std::make_unique<io::ViewReader>(objects.at(key)));
  }
  core::Error RemoveFile(const std::string&) override { return nullptr; }
  core::Result<std::string> InitMultipartFileWrite(const File&) override { return core::errors::New("unused"); }
  core::Result<FilePart> WriteMultipartFile(const std::string&, const std::string&, int, io::Reader&,
                                            int64_t) override {
    return core::errors::New("unused");
  }
  core::Error CommitMultipartFile(const File&) override { return nullptr; }
  core::Error AbortMultipartFile(const File&) override { return nullptr; }
  core::Result<std::string> GenerateDownloadLink(const std::string&) override { return std::string(); }
};

// Holds the file records in a vector. On the path measured here the thumbnailer calls
// GetFileMetadataByID and CreateThumbnail; the other methods exist to satisfy the interface.
class MemRepository : public Repository {
 public:
  std::vector<File> files;
  core::Error InitModel(bool) override { return nullptr; }
  core::Error CreateFileMetadata(File&) override { return nullptr; }
  core::Error UpdateFileMetadata(File&) override { return nullptr; }
  core::Error DeleteFileMetadata(File&) override { return nullptr; }
  core::Result<bool> DeleteExpiredPartialFileMetadata(File&, core::Time) override { return true; }
  // Ids start at 1 and follow the order of the vector: id 1 is files[0]. An id outside that range
  // throws from at().
  core::Result<File> GetFileMetadataByID(uint32_t id) override { return files.at(id - 1); }
  core::Result<File> GetFileMetadataByKey(const std::string&) override { return core::errors::New("unused"); }
  core::Result<std::vector<File>> GetExpiredPartialFilesMetadata(core::Time, int) override { return files; }
  core::Result<std::vector<File>> GetExpiredPartialFilesMetadataAfter(core::Time, uint32_t, int) override {
    return files;
  }
  core::Result<std::vector<File>> GetExpiredFilesMetadata(core::Time) override { return files; }
  // Nothing is recorded in the file, so its thumbnail_id stays as it was. If it were set here,
  // MakeThumbnail would return early from the second iteration on and the benchmark would time a
  // lookup.
  core::Error CreateThumbnail(Thumbnail&) override { return nullptr; }
  core::Error DeleteThumbnail(const Thumbnail&) override { return nullptr; }
  core::Result<Thumbnail> GetThumbnail(uint32_t) override { return core::errors::New("unused"); }
  core::Result<std::optional<Quota>> GetEntityQuota(const std::string&, const std::string&) override {
    return std::optional<Quota>();
  }
  core::Result<std::optional<Quota>> CheckAndUpdateQuota(int64_t, const std::optional<Quota>&) override {
    return std::optional<Quota>();
  }
  core::Error RollbackQuota(const std::optional<Quota>&) override { return nullptr; }
  core::Error UpdateFileInfoAsDeleted(const std::string&, core::Time) override { return nullptr; }
  core::Result<File> GetLastFileMetadata() override { return core::errors::New("unused"); }
  core::Error UpdateQuota(const Quota&) override { return nullptr; }
  core::Error AddFileInfo(internal::model::FileInfo&) override { return nullptr; }
  core::Result<int64_t> CountTotalFilesToProcess(int64_t) override { return int64_t{0}; }
  core::Result<std::pair<std::vector<File>, int64_t>> GetFilesToProcess(int64_t) override {
    return std::pair<std::vector<File>, int64_t>();
  }
  core::Result<std::vector<std::string>> GetThumbnailsKeysFromFileInfo() override { return std::vector<std::string>(); }
  core::Error RemoveThumbnailsFromFileInfo() override { return nullptr; }
};

class NullMetrics : public FileMetrics {
 public:
  void CountFile(const std::string&, const std::string&) override {}
  void MeasureTotalProcessedFilesBytes(const std::string&, int64_t, const std::string&) override {}
  void RecordThumbnailTime(core::Duration, const std::string&) override {}
};

// Loads the photos into memory and registers them before the timed loop, which leaves the metadata
// lookup, the copy from memory, the decoding, resizing and encoding, and the discarded write to be
// measured.
void BM_ServiceThumbnailer(benchmark::State& state) {
  MemStorage storage;
  MemRepository repo;
  NullMetrics metrics;
  auto photos = Photos();
  for (size_t i = 0; i < photos.size(); ++i) {
    File f;
    f.id = static_cast<uint32_t>(i + 1);
    f.key = photos[i].filename().string();
    f.mime_type = "image/jpeg";
    f.type = "face";
    storage.objects[f.key] = Read(photos[i]);
    repo.files.push_back(f);
  }
  internal::thumbnailer::Settings s;
  // Without workers no broker is created, so no queue server is needed, and Thumbnail runs
  // directly on the benchmark's thread, one photo after another.
  s.workers = 0;
  auto t = internal::thumbnailer::NewThumbnailer(logging::Logger(), s, repo, storage, metrics);
  if (!t.ok()) return state.SkipWithError(t.error().Message().c_str());
  // One iteration covers the whole set, hence the product in the counter: 10 iterations over 8
  // photos count as 80 images.
  for (auto _ : state) {
    for (const auto& f : repo.files)
      if (core::Error e = (*t)->Thumbnail(f.id)) return state.SkipWithError(e.Message().c_str());
  }
  state.counters["images_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * photos.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServiceThumbnailer)->Unit(benchmark::kMillisecond)->UseRealTime();

// vipsthumbnail makes the same exact size with the same quality, files in one process.
void BM_Vipsthumbnail(benchmark::State& state) {
  auto photos = Photos();
  // The results go to a folder apart from the generated photos, so that a later run doesn't take
  // them for sources.
  std::string out = "/tmp/upl-thumb-bench-out";
  fs::create_directories(out);
  // The size and quality repeat the default width and height in Settings and the jpeg_quality in
  // MakeThumbnail; change them together or the comparison no longer holds. The exclamation mark
  // forces the exact size whatever the photo's proportions, and the tool replaces %s with the
  // source's name.
  std::string cmd = "vipsthumbnail --size 400x300! -o " + out + "/%s.jpg[Q=70]";
  for (const auto& p : photos) cmd += " " + p.string();
  for (auto _ : state) {
    // Each iteration starts one shell and one process for all the photos, so the start-up cost is
    // part of the time but shared among them.
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("vipsthumbnail failed");
  }
  state.counters["images_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * photos.size()), benchmark::Counter::kIsRate);
}
// Wall time is needed here: the work is done in a child process, whose CPU time doesn't count
// towards this one. The service's benchmark uses it too, so both rates have the same base.
BENCHMARK(BM_Vipsthumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
