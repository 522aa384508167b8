/*
 * Captures the calling thread's return addresses and turns them into function, file and line in a
 * second step. Callers only walks the stack; Symbolize does the lookup, first through debug
 * information when TC_HAVE_LIBBACKTRACE is defined, otherwise or failing that through the names
 * backtrace_symbols gives. Names from either source pass through Demangle.
 */
#include "platform/stack/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#ifdef TC_HAVE_LIBBACKTRACE
#include <backtrace.h>
#endif

namespace stack {

namespace {

// A name that does not demangle, such as the C symbol main, is kept as it stands, and null gives
// an empty string. The cut at the first parenthesis outside angle brackets turns ns::f(int) into
// ns::f.
std::string Demangle(const char* name) {
  if (!name) return "";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  // The parameter list adds nothing a reader needs here.
  int depth = 0;
  for (size_t i = 0; i < out.size(); i++) {
    if (out[i] == '<') depth++;
    if (out[i] == '>') depth--;
    if (out[i] == '(' && depth == 0 && i > 0) {
      if (out.compare(0, 11, "(anonymous ") == 0 && i == 0) continue;
      out.resize(i);
      break;
    }
  }
  return out;
}

#ifdef TC_HAVE_LIBBACKTRACE
backtrace_state* State() {
  // Built once and kept for the life of the process, as libbacktrace has no call to free a state.
  // The 1 says that threads may share it.
  static backtrace_state* st = backtrace_create_state(
      nullptr, 1, [](void*, const char*, int) {}, nullptr);
  return st;
}

struct Collect {
  std::vector<Frame>* out;
  uintptr_t pc;
  bool any = false;
};
#endif

}  // namespace

std::vector<void*> Callers(int skip, int max) {
  std::vector<void*> pcs(static_cast<size_t>(max + skip + 1));
  int n = backtrace(pcs.data(), static_cast<int>(pcs.size()));
  pcs.resize(static_cast<size_t>(std::max(n, 0)));
  // The extra one is the frame of Callers itself: with skip 0 and max 64, 65 slots are asked for
  // and one is dropped.
  size_t drop = std::min(pcs.size(), static_cast<size_t>(skip + 1));
  pcs.erase(pcs.begin(), pcs.begin() + static_cast<long>(drop));
  return pcs;
}

std::vector<Frame> Symbolize(const std::vector<void*>& pcs) {
  std::vector<Frame> out;
  for (void* p : pcs) {
    // A return address points past the call; look up the call itself.
    uintptr_t pc = reinterpret_cast<uintptr_t>(p);
    uintptr_t look = pc > 0 ? pc - 1 : pc;
#ifdef TC_HAVE_LIBBACKTRACE
    Collect c{&out, pc};
    backtrace_pcinfo(
        State(), look,
        [](void* data, uintptr_t, const char* file, int line, const char* fn) -> int {
          auto* c = static_cast<Collect*>(data);
          if (!file && !fn) return 0;
          c->out->push_back({c->pc, file ? file : "", line, Demangle(fn)});
          c->any = true;
          return 0;
        },
        [](void*, const char*, int) {}, &c);
    if (c.any) {
      // Debug information may give a file and line without a function; the symbol table then
      // supplies the name for the last frame added.
      if (out.back().function.empty()) {
        backtrace_syminfo(
            State(), look,
            [](void* data, uintptr_t, const char* sym, uintptr_t, uintptr_t) {
              auto* c = static_cast<Collect*>(data);
              if (sym) c->out->back().function = Demangle(sym);
            },
            [](void*, const char*, int) {}, &c);
      }
      continue;
    }
#endif
    Frame f;
    f.pc = pc;
    char** syms = backtrace_symbols(&p, 1);
    if (syms) {
      // "binary(symbol+0x1f) [0x...]"
      std::string s = syms[0];
      std::free(syms);
      auto open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
      if (open != std::string::npos && plus != std::string::npos && plus > open + 1)
        f.function = Demangle(s.substr(open + 1, plus - open - 1).c_str());
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace stack
