#pragma once
// Connections of the HTTP server that a reactor can wait on (net::Conn::PollFd: a plain
// socket, a served TLS session) relayed without a thread, as the I/O loops' own are: their
// reads wait for bytes and their writes for room on the process's reactor.
#include <memory>

#include "local-tarvocloud/lib/mux/relay.h"
#include "platform/net/net.h"

namespace local_tarvocloud::lib::mux {

// c's async side on the reactor, null when c has no PollFd. Its completions run on a reactor
// thread, or on the caller's when the bytes (or the room) are there already, a few deep at
// most. Borrowed: c outlives it and stays open (a Close only shuts it down) while it is used.
std::shared_ptr<AsyncConn> ReactorSideOf(net::Conn& c);

// The side a relay drives c by: AsyncSideOf's, else ReactorSideOf's, else null (c is then
// relayed by blocking copies).
std::shared_ptr<AsyncConn> RelaySideOf(net::Conn& c);

}  // namespace local_tarvocloud::lib::mux
