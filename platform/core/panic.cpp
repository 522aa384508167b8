#include "platform/core/panic.h"

namespace core {
void Panic(const std::string& what) { throw PanicError(what); }
}  // namespace core
