#include "platform/pprof/pprof.h"

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "platform/core/strings.h"
#include "platform/http/engine.h"

namespace pprof {

namespace {

std::string ReadProc(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One line per thread: id, name and state.
std::string Threads() {
  std::vector<std::string> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::string out = core::Sprintf("threads: %d\n", static_cast<int>(ids.size()));
  for (const auto& id : ids) {
    std::string name = core::strings::TrimRight(ReadProc("/proc/self/task/" + id + "/comm"), "\n");
    std::string state;
    std::istringstream st(ReadProc("/proc/self/task/" + id + "/status"));
    for (std::string line; std::getline(st, line);)
      if (line.rfind("State:", 0) == 0) state = line.substr(6);
    out += core::Sprintf("thread %s %q%s\n", id, name, state);
  }
  return out;
}

// The memory lines of the process status.
std::string Memory() {
  std::string out;
  std::istringstream st(ReadProc("/proc/self/status"));
  for (std::string line; std::getline(st, line);)
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0) out += line + "\n";
  return out;
}

struct Entry {
  std::string_view name, help;
  std::string (*body)();
};

const Entry kEntries[] = {
    {"allocs", "Memory figures of the process.", &Memory},
    {"heap", "Memory figures of the process.", &Memory},
    {"goroutine", "Every thread of the process with its state.", &Threads},
    {"threadcreate", "Every thread of the process with its state.", &Threads},
};
const std::string_view kNotOffered[] = {"block", "mutex", "profile", "symbol", "trace"};

void Text(http::Context& c, int code, const std::string& body) { c.Data(code, "text/plain; charset=utf-8", body); }

}  // namespace

std::shared_ptr<http::Handler> Handler(std::string_view prefix) {
  auto e = std::make_shared<http::Engine>(http::EngineOptions{.redirect_trailing_slash = false});
  std::string base(prefix);
  e->GET(base, {[base](http::Context& c) {
           std::string html =
               core::Sprintf("<html><head><title>%s</title></head><body>\n%s<br>\n<br>\n<table>\n", base, base);
           for (const auto& en : kEntries)
             html += core::Sprintf("<tr><td><a href=\"%s?debug=1\">%s</a></td><td>%s</td></tr>\n", en.name, en.name,
                                   en.help);
           html += "<tr><td><a href=\"cmdline\">cmdline</a></td><td>The command line of the program.</td></tr>\n";
           html += "</table>\n<p>Not offered by this program: ";
           for (size_t i = 0; i < std::size(kNotOffered); i++) html += (i ? ", " : "") + std::string(kNotOffered[i]);
           html += ".</p>\n</body></html>\n";
           c.Data(200, "text/html; charset=utf-8", html);
         }});
  e->GET(base + "cmdline", {[](http::Context& c) { Text(c, 200, ReadProc("/proc/self/cmdline")); }});
  for (const auto& en : kEntries) {
    auto body = en.body;
    e->GET(base + std::string(en.name), {[body](http::Context& c) { Text(c, 200, body()); }});
  }
  for (auto name : kNotOffered) {
    e->Any(base + std::string(name),
           {[name](http::Context& c) { Text(c, 501, core::Sprintf("%s: not offered by this program\n", name)); }});
  }
  e->NoRoute({[base](http::Context& c) {
    std::string_view path = c.Request().url.path;
    if (path.rfind(base, 0) == 0) {
      Text(c, 404, "Unknown profile\n");
      return;
    }
    Text(c, 404, "404 page not found");
  }});
  return e;
}

}  // namespace pprof
