#include "client/client_launch.h"

#include <charconv>
#include <utility>

#include "client/child_process.h"
#include "notify/console.h"
#include "notify/process_exit.h"
#include "notify/quote.h"

namespace qv {

namespace {

constexpr std::string_view kDefaultStage = "demo.vekr";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string hex(uint32_t value) {
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, 16);
  return std::string(digits, end);
}

}  // namespace

std::string choose_stage() {
  std::optional<OsString> stage = read_environment_variable("QUORVEX_DEMO");
  if (!stage) {
    // STAGE is only shown; it never becomes the stage.
    std::optional<OsString> shown = read_environment_variable("STAGE");
    write_line(Stream::Out, shown ? "stage: Some(" + quote_os(*shown) + ")" : std::string("stage: None"));
    stage = OsString(kDefaultStage);
  }
  std::optional<std::string> text = os_to_unicode(*stage);
  if (!text) fatal_stop("stage is not valid Unicode: expected a value, found none");
  return std::move(*text);
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) {
    const uint32_t code = *status.code;
    // Exception codes such as 0xc0000005 read better in hexadecimal.
    if (code & 0x80000000u) return "exit code: 0x" + hex(code);
    return "exit code: " + std::to_string(code);
  }
  std::string text = "signal: " + std::to_string(status.signal);
  if (std::optional<std::string> name = signal_name(status.signal)) text += " (" + *name + ")";
  if (status.core_dumped) text += " (core dumped)";
  return text;
}

ExitStatus launch_client(std::string program, std::string stage, OsString data_dir) {
  // Windows would cut the strings short at a NUL and POSIX cannot pass one at
  // all, so the child is never started with a text other than the one given.
  if (has_nul(program) || has_nul(stage) || has_nul(data_dir)) {
    fail_to_execute(IoError::custom(ErrorKind::InvalidInput, "nul byte found in provided data"));
  }
  ChildDescription child{std::move(program),
                         {"-datadir", std::move(data_dir), "--disable-ha"},
                         "QUORVEX_APP",
                         std::move(stage)};
  const ExitStatus status = run_child(std::move(child));
  write_line(Stream::Out, "status: " + exit_status_text(status));
  return status;
}

void fail_to_execute(const IoError& error, std::source_location where) {
  fatal_stop("failed to execute quorvex: " + error.diagnostic(), where);
}

}  // namespace qv
