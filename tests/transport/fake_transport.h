// In-memory streams and connector for the HTTP client's tests: each opened
// connection plays one scripted reply and records what was written to it.
#pragma once

#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport/transport.h"

namespace qv {

struct FakeReply {
  std::string early;                // readable before the request is written
  std::vector<std::string> chunks;  // one per read once the request is written
  enum class End { Close, Stall, Error } end = End::Close;
  std::optional<IoError> read_error;   // End::Error: required
  std::optional<IoError> write_error;  // the request write fails with it
  std::optional<ConnectFailure> connect_failure;
  // After the chunks, these bytes over and over: `flood_piece` of them per read
  // (0: as many as asked), each read after `flood_pause`, never waiting for
  // data whatever the deadline. `flood_guard` after the first such read the
  // stream ends, so a client that never times out fails instead of hanging.
  std::string flood;
  size_t flood_piece = 0;
  Clock::duration flood_pause{};
  Clock::duration flood_guard = std::chrono::seconds(5);

  static FakeReply of(std::string bytes) {
    FakeReply reply;
    reply.chunks.push_back(std::move(bytes));
    return reply;
  }
  // The same bytes, one per read, to exercise every split point.
  static FakeReply bytewise(const std::string& bytes) {
    FakeReply reply;
    for (char c : bytes) reply.chunks.emplace_back(1, c);
    return reply;
  }
};

struct FakeLog {
  std::vector<Endpoint> endpoints;
  std::vector<std::string> requests;  // the bytes written on each connection
  size_t streams_alive = 0;
};

class FakeStream final : public ByteStream {
 public:
  FakeStream(FakeReply reply, std::shared_ptr<FakeLog> log, size_t index)
      : reply_(std::move(reply)), log_(std::move(log)), index_(index) {
    chunks_.assign(reply_.chunks.begin(), reply_.chunks.end());
    ++log_->streams_alive;
  }
  ~FakeStream() override { --log_->streams_alive; }

  Result<size_t, StreamError> read(char* buffer, size_t size, Deadline deadline) override {
    if (!reply_.early.empty()) return take(reply_.early, buffer, size);
    if (written_ && chunks_.empty() && !reply_.flood.empty()) return flood(buffer, size);
    if (!written_ || (chunks_.empty() && reply_.end == FakeReply::End::Stall)) {
      std::this_thread::sleep_until(deadline);
      return fail(StreamError::timeout());
    }
    if (!chunks_.empty()) {
      const std::string& front = chunks_.front();
      size_t n = std::min(size, front.size() - offset_);
      std::memcpy(buffer, front.data() + offset_, n);
      offset_ += n;
      if (offset_ == front.size()) {
        chunks_.pop_front();
        offset_ = 0;
      }
      return n;
    }
    if (reply_.end == FakeReply::End::Error) return fail(StreamError::io_error(reply_.read_error.value()));
    return size_t{0};
  }

  Status<StreamError> write_all(std::string_view data, Deadline) override {
    if (reply_.write_error) return fail(StreamError::io_error(*reply_.write_error));
    log_->requests[index_].append(data);
    written_ = true;
    return Ok{};
  }

 private:
  static size_t take(std::string& from, char* buffer, size_t size) {
    size_t n = std::min(size, from.size());
    std::memcpy(buffer, from.data(), n);
    from.erase(0, n);
    return n;
  }

  size_t flood(char* buffer, size_t size) {
    if (!flood_start_) flood_start_ = Clock::now();
    if (Clock::now() - *flood_start_ > reply_.flood_guard) return 0;
    if (reply_.flood_pause > Clock::duration::zero()) std::this_thread::sleep_for(reply_.flood_pause);
    size_t n = reply_.flood_piece == 0 ? size : std::min(size, reply_.flood_piece);
    for (size_t i = 0; i < n; ++i) {
      buffer[i] = reply_.flood[flood_offset_];
      flood_offset_ = (flood_offset_ + 1) % reply_.flood.size();
    }
    return n;
  }

  FakeReply reply_;
  std::optional<Clock::time_point> flood_start_;
  size_t flood_offset_ = 0;  // into reply_.flood
  std::deque<std::string> chunks_;
  size_t offset_ = 0;  // into chunks_.front()
  std::shared_ptr<FakeLog> log_;
  size_t index_;
  bool written_ = false;
};

class FakeConnector final : public Connector {
 public:
  FakeConnector(std::vector<FakeReply> replies, std::shared_ptr<FakeLog> log)
      : replies_(std::move(replies)), log_(std::move(log)) {}

  Result<std::unique_ptr<ByteStream>, ConnectFailure> open(const Endpoint& endpoint, Deadline) override {
    log_->endpoints.push_back(endpoint);
    log_->requests.emplace_back();
    size_t index = log_->requests.size() - 1;
    // Past the script every connection is closed at once.
    FakeReply reply = opened_ < replies_.size() ? replies_[opened_] : FakeReply{};
    ++opened_;
    if (reply.connect_failure) return fail(*reply.connect_failure);
    return std::unique_ptr<ByteStream>(std::make_unique<FakeStream>(std::move(reply), log_, index));
  }

 private:
  std::vector<FakeReply> replies_;
  std::shared_ptr<FakeLog> log_;
  size_t opened_ = 0;
};

}  // namespace qv
