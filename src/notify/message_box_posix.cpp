// POSIX message boxes: a desktop dialog program, else the controlling terminal.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/text_util.h"
#include "notify/message_box.h"

extern char** environ;

namespace qv {

namespace {

// Linux takes no argument longer than 128 KiB, and a dialog program that
// cannot be started shows nothing; a text longer than this is cut for it.
constexpr std::size_t kMaxDialogTextBytes = 64 * 1024;

std::string dialog_text(std::string_view text) {
  if (text.size() <= kMaxDialogTextBytes) return std::string(text);
  return std::string(text.substr(0, utf8_piece_length(text, kMaxDialogTextBytes))) + "\xE2\x80\xA6";  // U+2026
}

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view dirs(path);
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(program);
      struct stat info;
      if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

struct Dialog {
  std::string program;
  std::vector<std::string> args;     // program name first
  std::optional<std::string> input;  // text fed on standard input
};

std::optional<Dialog> choose_dialog(std::string_view title, std::string_view text, IconKind icon) {
  const bool error = icon == IconKind::Error;
  if (std::optional<std::string> zenity = find_on_path("zenity")) {
    return Dialog{*zenity,
                  {"zenity", error ? "--error" : "--info", "--no-markup", "--title=" + std::string(title),
                   "--text=" + std::string(text)},
                  std::nullopt};
  }
  if (std::optional<std::string> kdialog = find_on_path("kdialog")) {
    return Dialog{*kdialog,
                  {"kdialog", "--title", std::string(title), error ? "--error" : "--msgbox", std::string(text)},
                  std::nullopt};
  }
  if (std::optional<std::string> xmessage = find_on_path("xmessage")) {
    // The text goes in on standard input: as an argument, words of it that
    // look like toolkit options would be taken as such.
    std::string input;
    if (icon == IconKind::Error) input = "Error\n\n";
    if (icon == IconKind::Info) input = "Information\n\n";
    input += text;
    return Dialog{*xmessage,
                  {"xmessage", "-title", std::string(title), "-buttons", "OK:0", "-default", "OK", "-center", "-file",
                   "-"},
                  input};
  }
  return std::nullopt;
}

// Fills a pipe with the input before the dialog starts, so no write can meet
// a reader that has already gone. Text beyond the pipe's capacity is cut.
int input_pipe(const std::string& input) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fcntl(fds[1], F_SETFL, O_NONBLOCK);
  std::string_view rest = input;
  while (!rest.empty()) {
    ssize_t written = write(fds[1], rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  close(fds[1]);
  return fds[0];
}

// True when the dialog program ran, whatever it returned.
[[nodiscard]] bool run_dialog(const Dialog& dialog) {
  int input = dialog.input ? input_pipe(*dialog.input) : -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Toolkit warnings must not mix with the launcher's own lines.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  std::vector<char*> argv;
  for (const std::string& arg : dialog.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, dialog.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (input >= 0) close(input);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

void show_on_terminal(std::string_view title, std::string_view text, IconKind icon) {
  int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return;
  std::string box = plain_box_text(title, text, icon);
  std::string_view rest = box;
  while (!rest.empty()) {
    ssize_t written = write(tty, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  char c = 0;
  while (true) {
    ssize_t got = read(tty, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
  }
  close(tty);
}

}  // namespace

void show_message(std::string_view title, std::string_view text, IconKind icon) {
  title = cut_at_nul(title);
  text = cut_at_nul(text);
  if (env_set("DISPLAY") || env_set("WAYLAND_DISPLAY")) {
    if (std::optional<Dialog> dialog = choose_dialog(title, dialog_text(text), icon)) {
      if (run_dialog(*dialog)) return;
    }
  }
  show_on_terminal(title, text, icon);
}

}  // namespace qv
