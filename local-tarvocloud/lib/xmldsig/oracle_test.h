/*
 * Runs shell commands inside a temporary folder and collects their exit status and output, so that
 * files written there can be handed to outside tools and their results read back.
 */
#pragma once
// Test helpers: a scratch folder and the command-line tools (xmllint, xmlsec1, openssl)
// that serve as independent oracles.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace oracle {

struct Out {
  // Stays -1 when the command could not be started or did not exit normally.
  int status = -1;
  std::string out;
};

// Runs a shell command in dir; stdout and stderr together.
inline Out Run(const std::string& dir, const std::string& cmd) {
  // The parentheses make the redirection cover the whole of cmd, even a list of commands.
  std::string full = "cd '" + dir + "' && (" + cmd + ") 2>&1";
  FILE* p = popen(full.c_str(), "r");
  Out o;
  if (!p) return o;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
  int st = pclose(p);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

inline bool Have(const std::string& tool) { return Run("/", "command -v " + tool + " >/dev/null").status == 0; }

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "xmldsig-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // Everything written to the folder goes with the object, so read results before it leaves scope.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& data) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Out Run(const std::string& cmd) const { return oracle::Run(path_, cmd); }

 private:
  std::string path_;
};

}  // namespace oracle
