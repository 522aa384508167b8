#pragma once
// Time-ordered unique ids: 12 bytes (seconds since 1970 big-endian, 3 bytes of the
// machine's identity, 2 of the process id, a 3-byte counter from a random start)
// written as 20 characters of base 32 with the alphabet 0-9 a-v, so ids sort by the
// second they were made in.
#include <string>

namespace sortid {

std::string New();
// A new id into out, in the room out has: an id made for every request need not ask the
// heap for its text.
void NewInto(std::string& out);
// The 20-character text of 12 bytes.
std::string Encode(const unsigned char (&b)[12]);
void EncodeInto(const unsigned char (&b)[12], std::string& out);

}  // namespace sortid
