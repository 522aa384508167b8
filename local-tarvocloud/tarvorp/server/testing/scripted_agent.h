#pragma once
// Test support: the on-site end of an agent connection, scripted. Included by tests only.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "local-tarvocloud/lib/mux/mux.h"
#include "local-tarvocloud/model/tunnel.h"
#include "local-tarvocloud/model/tunnel_fields.h"
#include "platform/http/server.h"
#include "platform/http2/http2.h"
#include "platform/json/json.h"

namespace local_tarvocloud::tarvorp::server::testsupport {

namespace mux = lib::mux;

// The on-site end, scripted: it sends the hello, serves its self-description and keeps
// the messages it is told.
class Agent {
 public:
  std::string info_json;
  bool silent = false;
  // When set, the self-description goes out one byte at a time at this pace.
  int trickle_ms = 0;
  // When set, runs when the self-description is asked for, before it goes out; it may
  // hold it back.
  std::function<void()> before_description;
  // When set, every stream is served as HTTP: the tunnel's two routes by the agent, the
  // rest by this installation.
  std::shared_ptr<http::Handler> site;
  // When set, what the agent's session writes goes through this connection instead.
  std::function<std::unique_ptr<mux::ByteConn>(std::unique_ptr<mux::ByteConn>)> wrap;
  // When set, how long the installation keeps a stream waiting for its next request.
  core::Duration idle_timeout{};
  // Streams the tunnel opened that the agent took.
  std::atomic<int> streams_accepted{0};

  std::vector<std::string> Messages() {
    std::lock_guard l(mu_);
    return messages_;
  }
  // Waits for a message containing text.
  bool WaitMessage(const std::string& text) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      for (auto& m : messages_)
        if (m == text) return true;
      return false;
    });
  }
  void Connect(const std::string& addr, std::vector<std::string> hello_parts) {
    auto c = mux::DialTCP(addr);
    ASSERT_TRUE(c.ok());
    for (auto& p : hello_parts) {
      ASSERT_FALSE(mux::WriteAll(**c, p));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mux::Config cfg;
    cfg.EnableKeepAlive = false;
    cfg.MaxStreamWindowSize = 16000000;
    cfg.LogOutput = nullptr;
    session_ = *mux::Server(wrap ? wrap(std::move(*c)) : std::move(*c), &cfg);
    if (site)
      http_ = std::make_unique<http::Server>(
          http2::NewH2CHandler(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
            if (r.url.path == "/_tarvocloud/domainInfo") {
              (void)w.Write(info_json);
            } else if (r.url.path == "/_tarvocloud/agentMessage") {
              model::AgentMsg m;
              (void)json::Unmarshal(*io::ReadAll(*r.body), m);
              {
                std::lock_guard l(mu_);
                messages_.push_back(m.Message);
              }
              cv_.notify_all();
            } else {
              site->ServeHTTP(w, r);
            }
          })),
          ServerOptions());
    loop_ = core::Spawn("agent", [this](std::stop_token) { Serve(); });
  }
  void Disconnect() {
    if (session_) session_->Close();
  }
  // Waits for the session to end, as it does when the tunnel closes the connection.
  bool WaitClosed(core::Duration d) { return session_ && session_->WaitClosed(d); }
  // From the next stream the tunnel opens on, none is accepted: they all stay
  // unacknowledged, while the session still answers pings.
  void StopAccepting() { stop_accepting_ = true; }
  // From the next stream on, every stream the tunnel opens is taken and held unread, with no
  // thread of its own: an installation that never answers, however many requests it is sent.
  void HoldStreams() { hold_ = true; }
  // The streams held so far (HoldStreams), handed to the test, which reads what the tunnel
  // sent on them and sees them end; the installation still never answers.
  std::vector<std::unique_ptr<mux::Stream>> TakeHeld() {
    std::lock_guard l(mu_);
    return std::move(held_all_);
  }
  // From now on messages are kept but never answered: their stream is held until the
  // tunnel ends it.
  void Mute() { mute_ = true; }
  ~Agent() {
    Disconnect();
    loop_ = {};
    if (http_) (void)http_->Close();
    for (auto& t : handlers_) t.join();
  }

 private:
  http::ServerOptions ServerOptions() const {
    http::ServerOptions o;
    if (idle_timeout > core::Duration()) o.idle_timeout = idle_timeout;
    return o;
  }
  void Serve() {
    for (;;) {
      auto st = session_->AcceptStream();
      if (!st.ok()) return;
      streams_accepted++;
      if (hold_) {
        std::lock_guard l(mu_);
        held_all_.push_back(std::move(*st));
        continue;
      }
      if (stop_accepting_) {
        held_ = std::move(*st);  // neither served nor let go
        return;
      }
      if (http_) {
        http_->ServeConn(std::move(*st));
        continue;
      }
      std::lock_guard l(mu_);
      handlers_.emplace_back([this, s = std::shared_ptr<mux::Stream>(std::move(*st))] { Handle(*s); });
    }
  }
  void Handle(mux::Stream& s) {
    std::string in;
    char buf[4096];
    for (;;) {
      auto end = in.find("\r\n\r\n");
      while (end == std::string::npos) {
        auto r = s.Read(buf, sizeof buf);
        if (!r.ok() || *r == 0) return;
        in.append(buf, *r);
        end = in.find("\r\n\r\n");
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      size_t len = 0;
      auto cl = head.find("Content-Length: ");
      if (cl != std::string::npos) len = std::stoul(head.substr(cl + 16));
      while (in.size() < len) {
        auto r = s.Read(buf, sizeof buf);
        if (!r.ok() || *r == 0) return;
        in.append(buf, *r);
      }
      std::string body = in.substr(0, len);
      in.erase(0, len);
      if (head.rfind("GET /_tarvocloud/domainInfo", 0) == 0) {
        if (silent) return;  // holds the stream and never answers
        if (before_description) before_description();
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(info_json.size()) + "\r\n\r\n" + info_json;
        if (trickle_ms) {
          for (char ch : reply) {
            if (s.Write(std::string_view(&ch, 1))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(trickle_ms));
          }
        } else if (s.Write(reply)) {
          return;
        }
      } else if (head.rfind("POST /_tarvocloud/agentMessage", 0) == 0) {
        model::AgentMsg m;
        (void)json::Unmarshal(body, m);
        // Taken before the message shows: a test that mutes the agent once it has seen a
        // message mutes it for the next one, not for this one.
        bool mute = mute_;
        {
          std::lock_guard l(mu_);
          messages_.push_back(m.Message);
        }
        cv_.notify_all();
        if (mute) {
          while (true) {
            auto r = s.Read(buf, sizeof buf);
            if (!r.ok() || *r == 0) return;
          }
        }
        if (s.Write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return;
      }
    }
  }

  std::shared_ptr<mux::Session> session_;
  std::unique_ptr<http::Server> http_;
  std::atomic<bool> stop_accepting_{false}, mute_{false}, hold_{false};
  std::unique_ptr<mux::Stream> held_;
  std::vector<std::unique_ptr<mux::Stream>> held_all_;
  std::jthread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::vector<std::thread> handlers_;
};

}  // namespace local_tarvocloud::tarvorp::server::testsupport
