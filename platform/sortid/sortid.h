#pragma once
// Time-ordered unique ids: 12 bytes (seconds since 1970 big-endian, 3 bytes of the
// machine's identity, 2 of the process id, a 3-byte counter from a random start)
// written as 20 characters of base 32 with the alphabet 0-9 a-v, so ids sort by the
// second they were made in.
#include <string>

namespace sortid {

std::string New();
// The 20-character text of 12 bytes.
std::string Encode(const unsigned char (&b)[12]);

}  // namespace sortid
