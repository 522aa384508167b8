#pragma once
// The first PEM block of a text, whatever its label, and a DER SEQUENCE of INTEGERs as
// decimal texts: how the Diffie-Hellman group and the DSA key files are read.
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace crypto {

// The DER bytes of the first "-----BEGIN ...-----" block.
core::Result<std::string> DecodeFirstPEMBlock(std::string_view pem);
// The integers of a SEQUENCE in order, as decimal text; bytes after the sequence are ignored.
core::Result<std::vector<std::string>> DERIntegerSequence(std::string_view der);

}  // namespace crypto
