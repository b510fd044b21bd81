// Windows: what the settings reader makes of paths that are no file on disk.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "agent/settings_file.h"

namespace qv {

namespace {

std::string verdict_of(const OsString& path) {
  Result<std::optional<std::string>, IoError> text = read_settings_file(path, kMaxSettingsFileSize);
  if (!text) return (text.error().os_code() ? "os error: " : "refused: ") + text.error().display();
  return text.value() ? "text: " + *text.value() : "missing";
}

TEST(SettingsFileWin32, DeviceIsRefused) { EXPECT_EQ(verdict_of("NUL"), "refused: is not a regular file"); }

// A pipe whose server never writes would keep ReadFile waiting.
TEST(SettingsFileWin32, PipeIsRefusedWithoutWaiting) {
  const wchar_t* name = L"\\\\.\\pipe\\quorvex-settings-test";
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::future<std::string> verdict =
      std::async(std::launch::async, [] { return verdict_of("\\\\.\\pipe\\quorvex-settings-test"); });
  const bool done = verdict.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Ending the server ends a read that waits on it.
  DisconnectNamedPipe(server);
  CloseHandle(server);
  ASSERT_TRUE(done) << "the reader waited on the pipe";
  EXPECT_EQ(verdict.get(), "refused: is not a regular file");
}

}  // namespace

}  // namespace qv
