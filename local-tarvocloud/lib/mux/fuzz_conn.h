#pragma once
// A connection that hands the fuzzer's bytes to a session and swallows what it writes.
#include <string>

#include "local-tarvocloud/lib/mux/conn.h"
#include "platform/net/net.h"

namespace local_tarvocloud::lib::mux {

class ScriptConn : public ByteConn {
 public:
  explicit ScriptConn(std::string in) : in_(std::move(in)), strand_(NewStrand()) {}
  Strand& strand() override { return *strand_; }
  void ReadSome(char* p, size_t n, Done done) override {
    strand_->Post([this, p, n, done = std::move(done)] {
      if (closed_) return done(net::ErrClosed, 0);
      if (off_ == in_.size()) return done(ErrEOF, 0);
      // Small pieces, so frames straddle reads.
      size_t k = std::min({n, in_.size() - off_, size_t{7} + off_ % 13});
      in_.copy(p, k, off_);
      off_ += k;
      done(nullptr, k);
    });
  }
  void Write(std::vector<std::string_view>, Done done) override {
    strand_->Post([this, done = std::move(done)] { done(closed_ ? net::ErrClosed : nullptr, 0); });
  }
  void Close() override { closed_ = true; }

 private:
  std::string in_;
  size_t off_ = 0;
  bool closed_ = false;
  std::unique_ptr<Strand> strand_;
};

}  // namespace local_tarvocloud::lib::mux
