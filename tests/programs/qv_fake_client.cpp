// Stands in for the client program: writes what it was started with to the
// JSON file named by QV_FAKE_CLIENT_LOG, writes QV_FAKE_CLIENT_STDERR (POSIX)
// to its standard error, then ends as QV_FAKE_CLIENT_EXIT,
// QV_FAKE_CLIENT_SLEEP_MS and (POSIX) QV_FAKE_CLIENT_SIGNAL ask.
//
// Texts are JSON strings. POSIX bytes that are not UTF-8 are written as the
// escapes \udc80..\udcff (Python's surrogateescape); Windows texts are written
// unit by unit, so unpaired surrogates survive as \ud800 and the like.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

void append_unit_escape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit);
  out += buf;
}

// One character below 0x80, escaped as JSON needs.
void append_ascii(std::string& out, unsigned char c) {
  if (c == '"' || c == '\\') {
    out += '\\';
    out += char(c);
  } else if (c < 0x20 || c == 0x7f) {
    append_unit_escape(out, c);
  } else {
    out += char(c);
  }
}

// The items must already be finished JSON values, because they are joined without quoting or
// escaping. No items give "[]".
std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

// One member of the logged object. The name is written between quotes unescaped, so it must need
// no escaping; json is a complete value, such as a quoted string, a list or null.
struct Field {
  std::string name;
  std::string json;
};

// Base 16 is used only after a 0x prefix with at least one character behind it. Everything else is
// read in base 10, so "010" is 10 and not octal 8, and text without leading digits gives 0.
uint32_t parse_code(const std::string& text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    return uint32_t(std::strtoul(text.c_str() + 2, nullptr, 16));
  }
  return uint32_t(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

namespace {

// The result is pure ASCII, whatever the text holds. A character outside the BMP takes two
// escapes, one for each surrogate, which a JSON reader joins again.
std::string json_text(const wchar_t* text, size_t size) {
  std::string out = "\"";
  for (size_t i = 0; i < size; ++i) {
    unsigned unit = uint16_t(text[i]);
    if (unit < 0x80) {
      append_ascii(out, static_cast<unsigned char>(unit));
    } else {
      append_unit_escape(out, unit);
    }
  }
  return out + "\"";
}

std::string json_text(const std::wstring& text) { return json_text(text.data(), text.size()); }

std::optional<std::wstring> variable(const std::wstring& name) {
  std::wstring buffer(32768, L'\0');
  // An empty value and an absent variable both return length 0. Clearing the last error first lets
  // the check below tell them apart, as a stale ERROR_ENVVAR_NOT_FOUND would otherwise turn an
  // empty value into nothing.
  SetLastError(0);
  DWORD length = GetEnvironmentVariableW(name.c_str(), buffer.data(), DWORD(buffer.size()));
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  buffer.resize(length);
  return buffer;
}

std::wstring widen(const char* ascii) { return std::wstring(ascii, ascii + std::char_traits<char>::length(ascii)); }

// Each UTF-16 unit is narrowed to one char, so this suits ASCII values such as the numbers for
// sleep and exit. Texts to be logged go through variable() instead.
std::optional<std::string> setting(const char* name) {
  std::optional<std::wstring> value = variable(widen(name));
  if (!value) return std::nullopt;
  return std::string(value->begin(), value->end());
}

// The narrow argv is left unused, since it has passed through the ANSI code page and may have lost
// characters. The wide command line is split here instead.
std::vector<Field> platform_fields(int, char**) {
  std::vector<Field> fields;
  int count = 0;
  wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> argv;
  for (int i = 0; i < count; ++i) argv.push_back(json_text(words[i], wcslen(words[i])));
  // The word pointers and their texts share one block, so this single call frees them all; argv
  // must hold its copies by now.
  LocalFree(words);
  fields.push_back({"argv", json_list(argv)});
  fields.push_back({"command_line", json_text(GetCommandLineW(), wcslen(GetCommandLineW()))});

  std::wstring cwd(32768, L'\0');
  // On success the returned length excludes the terminator, so the string shrinks to just the
  // path.
  cwd.resize(GetCurrentDirectoryW(DWORD(cwd.size()), cwd.data()));
  fields.push_back({"cwd", json_text(cwd)});

  std::optional<std::wstring> app = variable(L"QUORVEX_APP");
  fields.push_back({"quorvex_app", app ? json_text(*app) : "null"});
  // The value is itself the name of a second variable to look up. The field is left out when no
  // query is set, and is null when the named variable does not exist.
  if (std::optional<std::wstring> query = variable(L"QV_FAKE_CLIENT_QUERY")) {
    std::optional<std::wstring> found = variable(*query);
    fields.push_back({"query", found ? json_text(*found) : "null"});
  }

  std::vector<std::string> environment;
  wchar_t* strings = GetEnvironmentStringsW();
  // The block is a run of terminated strings closed by an empty one. The extra 1 steps over each
  // terminator.
  for (const wchar_t* entry = strings; *entry; entry += wcslen(entry) + 1) {
    environment.push_back(json_text(entry, wcslen(entry)));
  }
  FreeEnvironmentStringsW(strings);
  fields.push_back({"environment", json_list(environment)});
  return fields;
}

void write_log(const std::string& content) {
  std::optional<std::wstring> path = variable(L"QV_FAKE_CLIENT_LOG");
  if (!path) return;
  FILE* file = _wfopen(path->c_str(), L"wb");
  // Exit code 90 marks a log that could not be created. An unset log path is no error: the program
  // just runs on without one.
  if (!file) std::exit(90);
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
}

void sleep_ms(unsigned long ms) { Sleep(DWORD(ms)); }

[[noreturn]] void finish(uint32_t code) { ExitProcess(code); }

}  // namespace

#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

namespace {

// Length of the well-formed UTF-8 sequence at the start of bytes, or 0.
size_t utf8_sequence(const unsigned char* s, size_t n) {
  unsigned char c = s[0];
  // Continuation bytes 0x80 to 0xbf and the leads 0xc0 and 0xc1, which could only start overlong
  // forms, get 0. The test for 3 also catches 0xf5 and above, which the next line sets back to 0.
  size_t len = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
  if (c >= 0xf5) len = 0;
  if (len == 0 || len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xc0) != 0x80) return 0;
  }
  if (c == 0xe0 && s[1] < 0xa0) return 0;   // overlong
  if (c == 0xed && s[1] >= 0xa0) return 0;  // surrogate
  if (c == 0xf0 && s[1] < 0x90) return 0;   // overlong
  if (c == 0xf4 && s[1] >= 0x90) return 0;  // above U+10FFFF
  return len;
}

std::string json_text(const std::string& bytes) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  for (size_t i = 0; i < bytes.size();) {
    if (s[i] < 0x80) {
      append_ascii(out, s[i++]);
    } else if (size_t len = utf8_sequence(s + i, bytes.size() - i)) {
      out.append(bytes, i, len);
      i += len;
    } else {
      append_unit_escape(out, 0xdc00u + s[i++]);
    }
  }
  return out + "\"";
}

std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The colon is part of the match, so a longer key with the same beginning is not taken. An
// unreadable status file or an absent key gives an empty string.
std::string status_field(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      size_t start = line.find_first_not_of(" \t", key.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

std::vector<Field> platform_fields(int argc, char** argv) {
  std::vector<Field> fields;
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.push_back(json_text(argv[i]));
  fields.push_back({"argv", json_list(words)});

  std::vector<char> cwd(4096);
  fields.push_back({"cwd", getcwd(cwd.data(), cwd.size()) ? json_text(cwd.data()) : "null"});

  std::optional<std::string> app = setting("QUORVEX_APP");
  fields.push_back({"quorvex_app", app ? json_text(*app) : "null"});

  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) environment.push_back(json_text(*entry));
  fields.push_back({"environment", json_list(environment)});

  std::vector<std::string> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      // opendir holds a descriptor of its own, which would show up here as if it had been
      // inherited. Descriptors 0 to 2 are reported separately below.
      if (fd > 2 && fd != dirfd(dir)) fds.push_back(std::to_string(fd));
    }
    closedir(dir);
  }
  fields.push_back({"open_fds", json_list(fds)});
  // What 0, 1 and 2 are (null: closed), so a test sees what the launcher handed down.
  std::vector<std::string> standard;
  for (int fd = 0; fd <= 2; ++fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t size = readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminator, so the text is built from the returned size.
    standard.push_back(size < 0 ? "null" : json_text(std::string(target, size_t(size))));
  }
  fields.push_back({"std_fds", json_list(standard)});
  fields.push_back({"sig_blk", json_text(status_field("SigBlk"))});
  fields.push_back({"sig_ign", json_text(status_field("SigIgn"))});
  return fields;
}

void write_log(const std::string& content) {
  const char* path = std::getenv("QV_FAKE_CLIENT_LOG");
  if (!path) return;
  FILE* file = std::fopen(path, "wb");
  if (!file) std::exit(90);
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
}

void sleep_ms(unsigned long ms) { usleep(useconds_t(ms) * 1000); }

// The log is already closed when this runs, so a fatal signal cannot cut it short. The error text
// is sent with write, unbuffered, and so is out before the signal too.
[[noreturn]] void finish(uint32_t code) {
  if (std::optional<std::string> text = setting("QV_FAKE_CLIENT_STDERR")) {
    ssize_t ignored = write(STDERR_FILENO, text->data(), text->size());
    (void)ignored;
  }
  if (std::optional<std::string> name = setting("QV_FAKE_CLIENT_SIGNAL")) {
    int sig = std::atoi(name->c_str());
    // An ignored signal stays ignored across exec, and kill would then have no effect. If the
    // signal still does not end the process, the exit below does.
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
  }
  // A waiting parent sees only the low 8 bits, so 256 arrives as 0. ExitProcess in the Windows
  // half passes all 32.
  std::exit(int(code));
}

}  // namespace
#endif

int main(int argc, char** argv) {
  std::vector<Field> fields = platform_fields(argc, argv);
  std::string content = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    content += (i ? ",\n \"" : "\n \"") + fields[i].name + "\": " + fields[i].json;
  }
  content += "\n}\n";
  // Written before the sleep, so the log can be read while the program is still running or after
  // it has been killed.
  write_log(content);

  if (std::optional<std::string> ms = setting("QV_FAKE_CLIENT_SLEEP_MS"))
    sleep_ms(std::strtoul(ms->c_str(), nullptr, 10));
  std::optional<std::string> code = setting("QV_FAKE_CLIENT_EXIT");
  finish(code ? parse_code(*code) : 0);
}
