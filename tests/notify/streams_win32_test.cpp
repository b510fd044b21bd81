// Console streams, fatal stop and allocation failure, seen from a parent
// process on Windows.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "notify/notify_roles.h"

namespace qv {

namespace {

// Runs this same test program again as a child and checks what the child wrote and how it ended.
// Each test names a role and a stdout setup; run_role passes the role through an environment
// variable, gives the child its stream handles and returns the exit code with the captured text.
// Stderr is always a pipe, while stdout may be a pipe, a file, absent, or a pipe whose read end is
// already closed.
enum class StdoutSetup { Pipe, Missing, ReaderGone, File };

struct ChildRun {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// Takes over the handle and closes it. A pipe ends the loop when ReadFile fails because no write
// end is left open; a file ends it with a successful read of 0 bytes.
std::string read_all(HANDLE handle) {
  std::string data;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) data.append(buffer, got);
  CloseHandle(handle);
  return data;
}

// Both ends start out inheritable, then the read end is withdrawn. A child holding its own copy of
// the read end would keep the pipe alive, and the ReaderGone case would no longer see its write
// fail. The function returns void because ASSERT_TRUE needs that.
void inheritable_pipe(HANDLE* read, HANDLE* write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(read, write, &inherit, 0));
  SetHandleInformation(*read, HANDLE_FLAG_INHERIT, 0);
}

ChildRun run_role(const wchar_t* role, StdoutSetup setup, const wchar_t* backtrace = nullptr,
                  const std::wstring& file = L"") {
  HANDLE out_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_read = nullptr;
  HANDLE err_write = nullptr;
  inheritable_pipe(&err_read, &err_write);
  if (setup == StdoutSetup::Pipe || setup == StdoutSetup::ReaderGone) inheritable_pipe(&out_read, &out_write);
  // Closed before the child starts, so that its very first write to stdout fails whatever the
  // timing.
  if (setup == StdoutSetup::ReaderGone) {
    CloseHandle(out_read);
    out_read = nullptr;
  }
  if (setup == StdoutSetup::File) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    out_write = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(out_write, INVALID_HANDLE_VALUE);
  }

  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // With this flag the child gets exactly these handles, so for Missing the null out_write means
  // no stdout at all.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  // The child inherits the environment, which carries its role.
  SetEnvironmentVariableW(L"QV_TEST_CHILD", role);
  // A null backtrace removes the variable, so a value set outside the tests can't change the
  // result.
  SetEnvironmentVariableW(L"QUORVEX_BACKTRACE", backtrace);
  BOOL started = CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                &startup, &process);
  SetEnvironmentVariableW(L"QV_TEST_CHILD", nullptr);
  SetEnvironmentVariableW(L"QUORVEX_BACKTRACE", nullptr);
  EXPECT_TRUE(started);
  // The parent's copies of the write ends must go before reading, or read_all would wait forever
  // for the end of the pipe. For File, an open writer would also make the test's later open fail
  // with a sharing violation.
  if (out_write != nullptr) CloseHandle(out_write);
  CloseHandle(err_write);

  ChildRun run;
  if (out_read != nullptr) run.out = read_all(out_read);
  // Read before the wait: a child blocked on a full pipe would never exit.
  run.err = read_all(err_read);
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &run.exit_code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return run;
}

TEST(ConsoleWin32, LinesReachRedirectedPipes) {
  ChildRun run = run_role(L"notify_write_lines", StdoutSetup::Pipe);
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.out, "to stdout\n");
  EXPECT_EQ(run.err, "to stderr\n");
}

TEST(ConsoleWin32, LinesReachARedirectedFile) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  std::wstring path = std::wstring(dir) + L"qv_notify_stdout.txt";
  ChildRun run = run_role(L"notify_write_lines", StdoutSetup::File, nullptr, path);
  EXPECT_EQ(run.exit_code, 0u);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read_all(file), "to stdout\n");
  // Works only after read_all has closed the handle, which was opened without delete sharing.
  DeleteFileW(path.c_str());
}

TEST(ConsoleWin32, MissingStdoutDropsSilently) {
  ChildRun run = run_role(L"notify_write_lines", StdoutSetup::Missing);
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.err, "to stderr\n");
}

TEST(ConsoleWin32, GoneReaderIsFatalStop) {
  ChildRun run = run_role(L"notify_write_lines", StdoutSetup::ReaderGone);
  EXPECT_EQ(run.exit_code, 101u);
  EXPECT_EQ(run.err.rfind("thread 'main' stopped: failed printing to stdout: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find(" (os error "), std::string::npos) << run.err;
  // The role's stderr line must be absent, which shows that the failed stdout write ended the
  // child first.
  EXPECT_EQ(run.err.find("to stderr"), std::string::npos);
}

TEST(FatalStopWin32, DiagnosticHintAndExitCode) {
  ChildRun run = run_role(L"notify_fatal_stop", StdoutSetup::Pipe);
  EXPECT_EQ(run.exit_code, 101u);
  // There is no newline in the expected text, so an unfinished line must still reach the pipe.
  EXPECT_EQ(run.out, "held back");
  EXPECT_EQ(run.err.rfind("thread 'main' stopped: something broke, tests/notify/notify_roles.cpp:", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("\nnote: set QUORVEX_BACKTRACE=1 to print a backtrace\n"), std::string::npos) << run.err;
}

TEST(FatalStopWin32, BacktraceWhenAsked) {
  ChildRun run = run_role(L"notify_fatal_stop", StdoutSetup::Pipe, L"1");
  EXPECT_EQ(run.exit_code, 101u);
  EXPECT_EQ(run.err.find("note:"), std::string::npos);
  std::size_t trace = run.err.find("\nstack backtrace:\n");
  ASSERT_NE(trace, std::string::npos) << run.err;
  // Searched from the trace heading onwards, so a match earlier in the text does not count.
  EXPECT_NE(run.err.find("quorvex_tests.exe+0x", trace), std::string::npos) << run.err;
}

TEST(AllocationFailureWin32, ReportsSizeAndFailsFast) {
  ChildRun run = run_role(L"notify_allocation_failure", StdoutSetup::Pipe);
  // The fail-fast status, STATUS_STACK_BUFFER_OVERRUN, on Windows and under wine.
  EXPECT_EQ(run.exit_code, 0xC0000409u);
  EXPECT_EQ(run.err, "memory allocation of " + std::to_string(kAbsurdAllocation) + " bytes failed\n");
  EXPECT_EQ(run.out, "");
}

}  // namespace

}  // namespace qv
