/*
 * Downloads one picture or a batch over HTTP, each picture through the same fetch. A fetch retries
 * within the policy's limits, takes a 2xx reply of bounded size and logs its outcome. A batch
 * starts a few worker threads that take URLs from a shared index and put bodies into a shared map,
 * all under one mutex. The first failure cancels the batch's context, so running fetches are cut
 * short and the map is dropped. Download returns after its workers are joined.
 */
#include "local-tarvocloud/client/service/lists/downloader.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "local-tarvocloud/util/http_util.h"
#include "local-tarvocloud/util/logs.h"
#include "local-tarvocloud/util/wait_until.h"
#include "platform/core/mutex.h"
#include "platform/ctx/ctx.h"
#include "platform/http/client.h"

namespace local_tarvocloud::client::service::lists {
namespace {

// A fetched body with the URL that was asked for, so a worker can file it without keeping its own
// copy.
struct image {
  std::string url;
  std::string content;
};

// Reads at most max bytes of the body; more fails.
core::Result<std::string> ReadBounded(io::Reader& r, size_t max) {
  std::string out;
  char buf[16 << 10];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
    // The check follows the append, so out may pass max by up to one 16 KiB buffer before the
    // failure. A body of exactly max bytes is accepted: with max 1000, 1000 bytes pass and 1001
    // fail.
    if (out.size() > max) return core::Errorf("image larger than %d bytes", max);
  }
}

class simpleImageDownloader : public ImageDownloader {
 public:
  // A limit below 1 becomes 1; with zero workers a batch of URLs would come back as an empty map
  // that looks like success.
  simpleImageDownloader(int max, logging::Logger log, FetchPolicy p)
      : maxSimultaneousDownloads(max < 1 ? 1 : max), log(std::move(log)), policy_(p) {}

  core::Result<std::map<std::string, std::string>> Download(const std::vector<std::string>& urls) override;
  core::Result<std::string> SimpleDownloadImage(const std::string& url) override {
    // Nothing outside can cancel a single download; only the policy's tries, pauses and limits end
    // it.
    auto r = fetch(ctx::Context::Background(), url);
    if (!r.ok()) return r.error();
    return std::move(r->content);
  }

 private:
  core::Result<image> fetch(const ctx::Context& c, const std::string& url) const;

  const int maxSimultaneousDownloads;
  const logging::Logger log;
  const FetchPolicy policy_;
};

core::Result<image> simpleImageDownloader::fetch(const ctx::Context& c, const std::string& url) const {
  core::Time start = core::Now();
  // Filled only by a try that read its whole body, so a broken try leaves no partial picture
  // behind.
  std::string content;
  core::Error err =
      util::WaitUntil(c, policy_.tries, policy_.pause, policy_.try_limit, "download face",
                      [&](const ctx::Context& attempt) -> std::pair<bool, core::Error> {
                        // The request carries the try's own context, not the batch's, so the limit
                        // of one try applies to it. In the returned pair, true ends the tries and
                        // false asks for another.
                        auto req = http::Request::New(attempt, "GET", url, nullptr, 0);
                        // A URL that makes no request is not worth another try.
                        if (!req.ok()) return {true, req.error()};
                        auto resp = util::RedirectHTTPClient().Do(*req);
                        if (!resp.ok()) return {false, resp.error()};
                        auto& r = **resp;
                        core::ScopeExit close([&] { r.Close(); });
                        // An error page is no picture.
                        if (r.status_code < 200 || r.status_code > 299)
                          return {false, core::Errorf("Get %q: unexpected status %d", url, r.status_code)};
                        auto body = ReadBounded(*r.body, policy_.max_bytes);
                        if (!body.ok()) return {false, body.error()};
                        content = std::move(*body);
                        return {true, nullptr};
                      });
  // Logged before the error is returned, so successes and failures both leave an entry. The
  // duration spans all tries and the pauses between them.
  util::LogWithError(log.WithFields({{"url", url}, {"duration", core::Now().Sub(start)}}), err, "download image");
  if (err) return err;
  return image{url, std::move(content)};
}

core::Result<std::map<std::string, std::string>> simpleImageDownloader::Download(const std::vector<std::string>& urls) {
  // The batch's own signal: the caller's request cannot cancel it, the first failure does.
  // Named copies, not a structured binding: the workers' lambda captures them.
  auto [batch_ctx, batch_cancel] = ctx::Context::Background().WithCancel();
  ctx::Context batch = batch_ctx;
  ctx::CancelFunc cancel = batch_cancel;

  // Guards result, first, next and running, which the workers share by reference.
  core::Mutex mu;
  std::condition_variable done;
  std::map<std::string, std::string> result;
  core::Error first;
  size_t next = 0;
  int running = 0;

  auto worker = [&](std::stop_token) {
    for (;;) {
      std::string url;
      {
        core::MutexLock l(mu);
        // Leaving the loop also leaves this block and frees the lock, which the worker takes again
        // below to sign off.
        if (first || next == urls.size()) break;
        url = urls[next++];
      }
      // Runs without the lock; holding it here would make the downloads go one after another.
      auto got = fetch(batch, url);
      core::MutexLock l(mu);
      if (first) break;  // the batch failed already: nothing more is delivered
      if (!got.ok()) {
        first = got.error();
        // Other fetches now end early with errors of their own; the check of first above discards
        // those, so the caller sees the original cause.
        cancel();
        break;
      }
      // A URL listed twice is fetched twice, and the later body replaces the earlier one under the
      // same key.
      result[got->url] = std::move(got->content);
    }
    core::MutexLock l(mu);
    if (--running == 0) done.notify_all();
  };

  // No more workers than pictures: an idle worker would only take its leave.
  int n = std::min<int>(maxSimultaneousDownloads, static_cast<int>(urls.size()));
  std::vector<std::jthread> workers;
  // Set before any thread starts: counting down from 0, a quick worker would reach -1 and the wait
  // below would never see 0.
  running = n;
  for (int i = 0; i < n; ++i) workers.push_back(core::Spawn("download image", worker));
  {
    core::MutexLock l(mu);
    // An empty list starts no worker, so running is already 0 and this returns at once.
    done.wait(l, [&] { return running == 0; });
  }
  // The threads use this function's locals by reference, so they must be gone before it returns.
  workers.clear();  // joins
  cancel();
  if (first) return first;
  return result;
}

}  // namespace

std::shared_ptr<ImageDownloader> NewSimpleImageDownloader(int max_simultaneous_downloads, logging::Logger log,
                                                          FetchPolicy policy) {
  return std::make_shared<simpleImageDownloader>(max_simultaneous_downloads, std::move(log), policy);
}

}  // namespace local_tarvocloud::client::service::lists
