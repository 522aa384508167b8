// The yardstick: the same route on a minimal server written directly on Beast, one
// thread per connection with blocking reads and writes.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Answers one connection's requests in order, until a read or write fails or the client does not
// want the connection kept.
void Session(tcp::socket sock) {
  sock.set_option(tcp::no_delay(true));
  // Kept across requests: a read may take in the start of the next one, which the following pass
  // must find here.
  beast::flat_buffer buf;
  beast::error_code ec;
  for (;;) {
    bhttp::request<bhttp::string_body> req;
    bhttp::read(sock, buf, req, ec);
    if (ec) break;
    bhttp::response<bhttp::string_body> res;
    res.version(req.version());
    if (req.target() == "/ping") {
      res.result(bhttp::status::ok);
      res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      res.body() = "pong";
    } else {
      res.result(bhttp::status::not_found);
      res.body() = "404 page not found";
    }
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it must come after the body is filled in.
    res.prepare_payload();
    bhttp::write(sock, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int RunBeast(int port) {
  boost::asio::io_context ioc;
  tcp::acceptor acc(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  for (;;) {
    tcp::socket s(ioc);
    acc.accept(s);
    // The thread owns the moved socket; detached, it leaves this loop free to accept the next
    // connection.
    std::thread(Session, std::move(s)).detach();
  }
}
