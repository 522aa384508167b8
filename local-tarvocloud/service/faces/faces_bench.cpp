// BulkCreateFaces of 200 JPEGs through the built upload service (local store, same database),
// beside the same file sent 200 times to its uploadFile by curl, $(nproc) at once, with the
// same conversion, scaling and signed quota. Compare the images_per_second counters.
//
//   TC_PG_URL=... build/local-tarvocloud/service/faces/local_tarvocloud_service_faces_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "local-tarvocloud/model/domain_services.h"
#include "local-tarvocloud/model/file_lists.h"
#include "local-tarvocloud/model/files.h"
#include "local-tarvocloud/service/faces/faces.h"
#include "local-tarvocloud/service/files/files.h"
#include "local-tarvocloud/service/helper/testing/testsupport.h"
#include "local-tarvocloud/service/uploader/uploader.h"
#include "platform/core/uuid.h"
#include "platform/http/client.h"
#include "platform/http/multipart.h"
#include "platform/net/net.h"
#include "platform/url/url.h"
#include "testing/pg/pg.h"
#include "testing/subprocess/subprocess.h"

namespace {

namespace model = local_tarvocloud::model;
namespace svc = local_tarvocloud::service;
namespace fs = std::filesystem;

constexpr int kImages = 200;
constexpr const char* kSecret = "bench-secret";
constexpr int64_t kDaily = int64_t{1} << 40;

class Marks : public model::testsupport::SynchronizationServiceStub {
 public:
  core::Error MarkFacesConfigurationChangedForUsers(model::DBContext&, const std::vector<int64_t>&) override {
    return nullptr;
  }
};

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Env {
  std::unique_ptr<tctest::pg::Database> db;
  std::unique_ptr<tctest::subprocess::Child> child;
  std::string dir, jpeg_path, jpeg;
  int port = 0;
  std::shared_ptr<model::Uploader> up;
  svc::helper::testsupport::FakeServices s;
  ~Env() {
    if (child) {
      child->Kill(SIGTERM);
      if (!child->Wait(10 * core::Second)) child->Kill(SIGKILL);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  core::Error Start() {
    auto d = tctest::pg::CloudDatabase();
    if (!d.ok()) return d.error();
    db = std::move(*d);
    dir = "/tmp/faces-bench-" + core::NewUUID().substr(0, 8);
    fs::create_directories(dir + "/store");
    jpeg_path = dir + "/face.jpg";
    if (std::system(("vips gaussnoise " + jpeg_path + " 800 600 >/dev/null 2>&1").c_str()) != 0)
      return core::errors::New("vips failed");
    jpeg = ReadFile(jpeg_path);
    port = tctest::subprocess::FreePort();
    std::ofstream(dir + "/env") << "UPLOADER_DB_URL=" << db->URL() << "\nUPLOADER_LOG_DIR=" << dir
                                << "\nUPLOADER_REQUESTS_SIGN_SECRET=" << kSecret
                                << "\nUPLOADER_AUTHORIZER_TYPE=noop\nUPLOADER_NATS_THUMBS_WORKERS_COUNT=0"
                                << "\nUPLOADER_STORAGE_TYPE=local\nUPLOADER_LOCAL_STORAGE_DIR=" << dir << "/store"
                                << "\nUPLOADER_PORT=" << port << "\nHOSTNAME=bench-host\n";
    std::string prog = tctest::subprocess::BuiltProgram("uploader/cmd/uploader/uploader");
    auto c = tctest::subprocess::Child::Start(
        {"/bin/sh", "-c", "exec \"$0\" -env-file \"$1\" >\"$2\" 2>&1", prog, dir + "/env", dir + "/stdout"});
    if (!c.ok()) return c.error();
    child = std::move(*c);
    http::Client hc;
    bool alive = false;
    for (int i = 0; i < 200 && !alive; ++i) {
      auto r = hc.Get(Base() + "/heartbeat?hostname=bench-host");
      alive = r.ok() && (*r)->status_code == 200;
      if (!alive && child->Wait(50 * core::Millisecond)) break;
    }
    if (!alive) return core::errors::New("uploader did not start: " + ReadFile(dir + "/stdout"));
    auto u = svc::uploader::NewDefaultUploader(
        svc::uploader::Settings{.BasePath = "http://web.example",
                                .UploaderAddress = "127.0.0.1:" + std::to_string(port),
                                .SignSecret = kSecret});
    if (!u.ok()) return u.error();
    up = *u;
    auto p = db->NewPool();
    if (!p.ok()) return p.error();
    s.db = *p;
    s.slots.UploaderService = up;
    s.slots.SynchronizationService = std::make_shared<Marks>();
    auto files = svc::files::NewFileInfoService();
    s.slots.FileInfoService = files;
    s.slots.FaceService = svc::faces::NewFaceService(files);
    TC_TRY(s.db->Exec(
        "INSERT INTO users (id, title, email, locale, password, salt, create_time, tvn_password, tvn_change_time) "
        "VALUES (1, 't', 'o@x', 'en', 'p', 's', now(), 'x', now())"));
    TC_TRY(s.db->Exec("INSERT INTO storage_quota (owner_id, user_daily_quota, user_monthly_quota) VALUES (1, $1, $2)",
                      kDaily, 30 * kDaily));
    return nullptr;
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/v1/uploader"; }
};

Env* Shared() {
  static Env* env = [] {
    auto* e = new Env();
    if (core::Error err = e->Start()) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      delete e;
      return static_cast<Env*>(nullptr);
    }
    return e;
  }();
  return env;
}

void Images(benchmark::State& state) {
  state.counters["images_per_second"] =
      benchmark::Counter(static_cast<double>(kImages), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BulkCreateFaces(benchmark::State& state) {
  Env* env = Shared();
  if (!env) return state.SkipWithError("no environment");
  std::string body;
  for (int i = 0; i < kImages; i++)
    body += "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"Doe_P" + std::to_string(i) +
            "_Ops_1.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" + env->jpeg + "\r\n";
  body += "--XB--\r\n";
  auto& faces = *env->s.slots.FaceService;
  static int n = 0;  // list names stay unique over repetitions
  for (auto _ : state) {
    state.PauseTiming();
    model::FaceListDescription list;
    auto c = env->s.CreateContext();
    core::Error err = env->s.DoInNewContext([&](model::TVCContext& ctx) -> core::Error {
      model::User owner;
      owner.ID = 1;
      list = TC_TRY(faces.CreateFaceListDescription(ctx, owner, "bench " + std::to_string(n++), "", 0.5));
      return nullptr;
    });
    if (err) return state.SkipWithError(err.Message().c_str());
    io::ViewReader in(body);
    http::MultipartReader mr(in, "XB");
    state.ResumeTiming();
    auto got = faces.BulkCreateFaces(*c, mr, list, static_cast<int64_t>(body.size()));
    if (!got.ok()) return state.SkipWithError(got.error().Message().c_str());
    if (got->size() != kImages) return state.SkipWithError("faces lost");
  }
  Images(state);
}

void BM_CurlUploadFile(benchmark::State& state) {
  Env* env = Shared();
  if (!env) return state.SkipWithError("no environment");
  std::string sign = svc::uploader::CalculateQuotaSign(kSecret, "user", 1, kDaily, 30 * kDaily);
  std::string url = env->Base() +
                    "/file?name=face.jpg&type=face&mimeType=image%2Fjpeg&fileSize=" + std::to_string(env->jpeg.size()) +
                    "&convert=image%2Fjpeg&scaleTo=512&entityType=user&entityId=1" +
                    "&dailySize=" + std::to_string(kDaily) + "&monthlySize=" + std::to_string(30 * kDaily);
  std::string cmd = "seq " + std::to_string(kImages) + " | xargs -P $(nproc) -I{} curl -sf -o /dev/null -X POST " +
                    "-H 'Content-Type: application/octet-stream' -H 'X-Uploader-Sign: " + sign + "' --data-binary @" +
                    env->jpeg_path + " '" + url + "'";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("curl failed");
  Images(state);
}

BENCHMARK(BM_BulkCreateFaces)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlUploadFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
