#pragma once
// Unix-domain stream listeners, for servers reachable only on the host.
#include <memory>
#include <string_view>

#include "platform/net/net.h"

namespace net {

// Listens on a Unix-domain socket at path (a file that exists already is refused).
core::Result<std::unique_ptr<Listener>> ListenUnix(std::string_view path);

}  // namespace net
