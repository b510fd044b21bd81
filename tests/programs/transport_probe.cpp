// Opens one connection with the system's transport and reports each step on
// standard output, one line per event, for the end-to-end transport tests.
//
//   transport_probe [--plain] [--deadline-ms N] [--pin HEX] [--send-hex HEX] HOST PORT
//
// Connecting, the handshake, writing and reading to the end share one deadline.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "transport/transport.h"

using namespace qv;

namespace {

// Flushed line by line, so a reader on a pipe sees each event as it happens and keeps the earlier
// ones if the probe is stopped.
void line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Two digits make one byte, so an odd length is refused. In "4g" strtol stops after the 4, end
// falls short of the pair, and the whole text is refused. Empty input gives an empty string, not
// nothing.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char pair[3] = {hex[i], hex[i + 1], '\0'};
    char* end = nullptr;
    long value = std::strtol(pair, &end, 16);
    if (end != pair + 2) return std::nullopt;
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

std::string to_hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps both indexes within 0 to 15; a negative char shifted right would index
  // before the table.
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

void report_cause(const IoError& cause) {
  line("cause kind: " + std::string(kind_name(cause.kind())));
  if (cause.os_code()) line("cause os code: " + std::to_string(*cause.os_code()));
  line("cause display: " + cause.display());
  line("cause diagnostic: " + cause.diagnostic());
}

// A timeout carries no cause to report, so error() is consulted only for the other failures.
void report_stream_error(const char* step, const StreamError& error) {
  if (error.timed_out()) {
    line(std::string(step) + " failed: timed out");
    return;
  }
  line(std::string(step) + " failed");
  report_cause(error.error());
}

int usage() {
  line("usage: transport_probe [--plain] [--deadline-ms N] [--pin HEX] [--send-hex HEX] HOST PORT");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Endpoint endpoint;
  long deadline_ms = 10000;
  ConnectorOptions options;
  std::string request;
  std::optional<std::string> host;
  std::optional<long> port;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Guards the ++i in the option branches, which would otherwise step past the last argument.
    bool has_value = i + 1 < argc;
    if (arg == "--plain") {
      endpoint.tls = false;
    } else if (arg == "--deadline-ms" && has_value) {
      deadline_ms = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--pin" && has_value) {
      std::optional<std::string> digest = from_hex(argv[++i]);
      // A SHA-256 digest is 32 bytes, so the pin must be exactly 64 hex digits.
      if (!digest || digest->size() != 32) return usage();
      std::array<uint8_t, 32> pin{};
      for (size_t k = 0; k < pin.size(); ++k) pin[k] = static_cast<uint8_t>((*digest)[k]);
      options.pinned_sha256 = pin;
    } else if (arg == "--send-hex" && has_value) {
      std::optional<std::string> bytes = from_hex(argv[++i]);
      if (!bytes) return usage();
      request = *bytes;
    } else if (!host) {
      host = std::string(arg);
    } else if (!port) {
      port = std::strtol(argv[i], nullptr, 10);
    } else {
      return usage();
    }
  }
  // The range is checked while the port is still a long; after the cast below, 65536 would have
  // wrapped to 0.
  if (!host || !port || *port < 0 || *port > 65535) return usage();
  endpoint.host = *host;
  endpoint.port = static_cast<uint16_t>(*port);

  Result<std::unique_ptr<Connector>, std::string> connector = make_system_connector(options);
  if (!connector) {
    line("connector failed: " + connector.error());
    // Transport failures also exit with 0, because the outcome is told by the printed lines. Only
    // wrong usage returns 2.
    return 0;
  }
  Clock::time_point start = Clock::now();
  // A fixed point in time, not a span per step: with 10000 ms, an open that takes 3000 leaves 7000
  // for writing and reading together.
  Deadline deadline = start + std::chrono::milliseconds(deadline_ms);
  Result<std::unique_ptr<ByteStream>, ConnectFailure> stream = connector.value()->open(endpoint, deadline);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!stream) {
    // Indexed by the numeric value of stage, so the names must keep the order of its enumerators,
    // and a further stage needs a name here.
    static const char* const stages[] = {"Connect", "Tls", "TimedOut"};
    line(std::string("open failed: ") + stages[static_cast<int>(stream.error().stage)]);
    if (stream.error().cause) report_cause(*stream.error().cause);
    line("elapsed ms: " + std::to_string(elapsed.count()));
    return 0;
  }
  line("open: ok");
  line("elapsed ms: " + std::to_string(elapsed.count()));

  // Without bytes to send, the probe goes straight to reading and prints no write line.
  if (!request.empty()) {
    Status<StreamError> written = stream.value()->write_all(request, deadline);
    if (!written) {
      report_stream_error("write", written.error());
      return 0;
    }
    line("write: ok");
  }

  // Collects the pieces of all reads, so the output does not depend on how the stream was split. A
  // reply of 2500 bytes needs at least three reads with this buffer.
  std::string reply;
  for (;;) {
    char buffer[1000];
    Result<size_t, StreamError> got = stream.value()->read(buffer, sizeof buffer, deadline);
    if (!got) {
      // What arrived before the failure is printed first, so a reply cut off by the deadline is
      // still visible.
      line("read: " + std::to_string(reply.size()) + " bytes " + to_hex(reply));
      report_stream_error("read", got.error());
      break;
    }
    // A read of 0 bytes means the peer has ended the stream, not that data is still to come.
    if (got.value() == 0) {
      line("read: " + std::to_string(reply.size()) + " bytes " + to_hex(reply));
      line("read: eof");
      break;
    }
    reply.append(buffer, got.value());
  }
  // Measured from the same start as the earlier elapsed line, so it includes the time spent
  // opening. It is printed after a read failure as well, but not after a failed write, which
  // returns earlier.
  line("elapsed ms: " +
       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  return 0;
}
