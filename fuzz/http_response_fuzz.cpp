// Feeds arbitrary reply bytes to the HTTP client: head parsing, interim
// replies, redirects, body framing and gzip decoding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_client.h"

using namespace qv;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Plays the reply in reads of a fixed size once the request is written; the
// end of the input is the end of the stream, so nothing ever waits.
class ReplayStream final : public ByteStream {
 public:
  ReplayStream(std::string_view reply, size_t step) : reply_(reply), step_(step) {}

  Result<size_t, StreamError> read(char* buffer, size_t size, Deadline) override {
    if (!written_) return fail(StreamError::timeout());
    size_t n = std::min({size, step_, reply_.size()});
    std::memcpy(buffer, reply_.data(), n);
    reply_.remove_prefix(n);
    return n;
  }
  Status<StreamError> write_all(std::string_view data, Deadline) override {
    require(data.size() >= 4 && data.substr(data.size() - 4) == "\r\n\r\n");
    written_ = true;
    return Ok{};
  }

 private:
  std::string_view reply_;
  size_t step_;
  bool written_ = false;
};

// Every connection, redirects included, replays the same bytes.
class ReplayConnector final : public Connector {
 public:
  ReplayConnector(std::string_view reply, size_t step) : reply_(reply), step_(step) {}
  Result<std::unique_ptr<ByteStream>, ConnectFailure> open(const Endpoint& endpoint, Deadline) override {
    require(++opened_ <= kMaxRequestedUrls);
    require(!endpoint.host.empty());
    return std::unique_ptr<ByteStream>(std::make_unique<ReplayStream>(reply_, step_));
  }

 private:
  std::string_view reply_;
  size_t step_;
  size_t opened_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte sets the read size, so every split of the reply is reachable.
  size_t step = 1 + data[0] % 64;
  if (data[0] >= 0x80) step = 16 * 1024;
  std::string_view reply(reinterpret_cast<const char*>(data) + 1, size - 1);
  // At most about a thousand reads a connection, so that a reply near the head
  // limit costs little however it is cut; small replies still come in pieces
  // of every size.
  step = std::max(step, reply.size() / 1024);

  HttpClient client(std::make_unique<ReplayConnector>(reply, step));
  Result<HttpResponse, ExchangeError> response =
      client.send(HttpRequest{"GET", parse_url("https://127.0.0.1:9002/info").value(), {}});
  if (!response) {
    // A failure before the body is one at a URL (the first, or one it was
    // redirected to), with a message of its own.
    const std::string& message = response.error().message();
    size_t at = message.find(": ");
    require(message.starts_with("http") && at != std::string::npos && at + 2 < message.size());
    return 0;
  }
  require(response.value().status() >= 200 && response.value().status() <= 999);
  Result<std::string, ExchangeError> body = response.value().read_body();
  if (body) {
    require(body.value().size() <= kMaxBodySize);
  } else {
    const std::string& message = body.error().message();
    require(!message.empty() && !message.starts_with("https:"));
  }
  return 0;
}
