// stan_standin: the NATS Streaming stand-in server for tests and the local run.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/stan/server.h"

namespace {

// The defaults are spelt out by hand here, so changing one means changing this text too.
const char kUsage[] =
    "usage: stan_standin [--nats URL] [--cluster ID] [--hb-interval DURATION] [--hb-fail-count N]\n"
    "                    [--max-msgs N] [--verbose]\n"
    "\n"
    "A NATS Streaming stand-in FOR TESTS AND THE LOCAL RUN ONLY: it keeps every channel in\n"
    "memory, forgets everything when it stops and has no clustering, persistence or security.\n"
    "Point production programs at a real NATS Streaming cluster.\n"
    "\n"
    "  --nats URL             core NATS server to speak through (default $TC_NATS_URL or\n"
    "                         nats://127.0.0.1:4222)\n"
    "  --cluster ID           cluster id clients connect to (default test-cluster)\n"
    "  --hb-interval D        heartbeat interval to clients, as 1s or 500ms (default 1s)\n"
    "  --hb-fail-count N      missed heartbeats before a client is dropped (default 3)\n"
    "  --max-msgs N           messages kept per channel, oldest dropped first (default 1000000)\n"
    "  --verbose              log connections and subscriptions to stderr\n";

// A null reason is a request for help: the text goes to stdout and the status is 0. Otherwise
// reason and text go to stderr with status 2. As it does not return, callers need no path after
// it.
[[noreturn]] void Usage(const char* why) {
  if (why) std::fprintf(stderr, "stan_standin: %s\n\n", why);
  std::fputs(kUsage, why ? stderr : stdout);
  std::exit(why ? 2 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  tctest::stan::Options opts;
  // Read before the arguments, so --nats overrides it. An empty variable counts as unset.
  if (const char* url = std::getenv("TC_NATS_URL"); url && *url) opts.nats_url = url;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option.
    // Values are separate words: "--nats=URL" matches nothing and ends as an unknown option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--help" || a == "-h")
      Usage(nullptr);
    else if (a == "--nats")
      opts.nats_url = value();
    else if (a == "--cluster")
      opts.cluster_id = value();
    else if (a == "--hb-interval") {
      auto d = core::Duration::Parse(value());
      // This is the period of the heartbeat timer, so zero and negative values are refused.
      if (!d.ok() || *d <= core::Duration()) Usage("bad --hb-interval");
      opts.hb_interval = *d;
    } else if (a == "--hb-fail-count") {
      opts.hb_fail_count = std::atoi(value().c_str());
      // atoi gives 0 for text that does not start with a number, so this check refuses "abc" as
      // well as "0". The check on --max-msgs works the same way.
      if (opts.hb_fail_count < 1) Usage("bad --hb-fail-count");
    } else if (a == "--max-msgs") {
      opts.max_msgs = std::atoll(value().c_str());
      if (opts.max_msgs < 1) Usage("bad --max-msgs");
    } else if (a == "--verbose")
      opts.verbose = true;
    else
      Usage(("unknown option " + a).c_str());
  }

  // Signals are taken by sigwait below, so block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask. One that left SIGTERM unblocked could receive it with the
  // default action, ending the process before Shutdown runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto server = tctest::stan::Start(opts);
  if (!server.ok()) {
    std::fprintf(stderr, "stan_standin: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::fprintf(stderr, "stan_standin: cluster %s on %s (for tests and the local run only)\n", opts.cluster_id.c_str(),
               opts.nats_url.c_str());
  int sig = 0;
  // The main thread has nothing more to do: requests are served on the NATS library's threads and
  // the timers' own, until a signal comes.
  sigwait(&set, &sig);
  (*server)->Shutdown();
  return 0;
}
