/*
 * Makes 20-character ids that sort by creation second. Twelve bytes are packed high byte first: 4
 * of Unix time, 3 of machine hash, 2 of process id, 3 of a counter. EncodeInto writes them in an
 * alphabet of ascending ASCII order, so comparing strings gives the same order as comparing bytes.
 */
#include "platform/sortid/sortid.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/core/core.h"

namespace sortid {

namespace {

// The first bytes of the MD5 of the machine id, or of the host name without one.
std::string MachineID() {
  std::string id;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, id) && !id.empty()) break;
  }
  if (id.empty()) {
    char host[256] = {0};
    // One byte is held back so that even a truncated host name ends in NUL.
    gethostname(host, sizeof host - 1);
    id = host;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(id.data(), id.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 3);
}

struct State {
  std::string machine = MachineID();
  // Keeps the low 16 bits only: 70000 becomes 4464.
  uint16_t pid = static_cast<uint16_t>(getpid());
  std::atomic<uint32_t> counter;
  State() {
    std::string r = core::RandomBytes(3);
    // The counter starts at a random 24-bit value. The casts stop a negative char from being
    // sign-extended over the other bytes.
    counter = static_cast<uint32_t>(static_cast<unsigned char>(r[0])) << 16 |
              static_cast<uint32_t>(static_cast<unsigned char>(r[1])) << 8 | static_cast<unsigned char>(r[2]);
  }
};

}  // namespace

std::string Encode(const unsigned char (&b)[12]) {
  std::string out;
  EncodeInto(b, out);
  return out;
}

void EncodeInto(const unsigned char (&b)[12], std::string& out) {
  static constexpr char kAlpha[] = "0123456789abcdefghijklmnopqrstuv";
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : b) {
    // Old bits shifted out at the top were already written; at most 12 low bits are still needed.
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlpha[(acc >> bits) & 31]);
    }
  }
  // 96 bits make 19 groups of five with one bit left, padded with four zeros, so the last
  // character is 0 or g.
  if (bits > 0) out.push_back(kAlpha[(acc << (5 - bits)) & 31]);
}

std::string New() {
  std::string out;
  NewInto(out);
  return out;
}

void NewInto(std::string& out) {
  // Initialised once, even with concurrent first calls, and shared by all threads.
  static State st;
  uint32_t secs = static_cast<uint32_t>(core::Now().Unix());
  // Each call gets its own value; after 0xFFFFFF the masked counter goes back to 0.
  uint32_t cnt = st.counter.fetch_add(1) & 0xFFFFFF;
  unsigned char b[12] = {static_cast<unsigned char>(secs >> 24),    static_cast<unsigned char>(secs >> 16),
                         static_cast<unsigned char>(secs >> 8),     static_cast<unsigned char>(secs),
                         static_cast<unsigned char>(st.machine[0]), static_cast<unsigned char>(st.machine[1]),
                         static_cast<unsigned char>(st.machine[2]), static_cast<unsigned char>(st.pid >> 8),
                         static_cast<unsigned char>(st.pid),        static_cast<unsigned char>(cnt >> 16),
                         static_cast<unsigned char>(cnt >> 8),      static_cast<unsigned char>(cnt)};
  EncodeInto(b, out);
}

}  // namespace sortid
