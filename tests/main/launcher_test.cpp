// The launch sequence through substituted steps: every way a run can end.
#include "main/launcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <source_location>
#include <sstream>
#include <string>
#include <vector>

#include "agent/agent_client.h"
#include "source_file.h"

namespace qv {

namespace {

InfoReply document_for(const std::string& path) {
  InfoDocument document;
  document.record = JsonMap{};
  document.path = path;
  return InfoReply{std::move(document), 200};
}

// The defaulted comparison lets a test compare the whole list of boxes at once, which also catches
// an extra or a missing one.
struct Box {
  std::string title;
  std::string text;
  bool operator==(const Box&) const = default;
};

// Records what the driver does, in order, as one event list.
class FakeSteps final : public LaunchSteps {
 public:
  CommandLineDecision command{true, std::string("cfg"), Stream::Out, "", 0};
  Result<InfoReply, ExchangeError> info = document_for("D:\\Exam\\client.exe");
  std::optional<std::string> settings_problem;
  AgentSettings settings;
  DataDir data_dir{"C:\\work\\data", true};
  ClientRun client_run{ExitStatus{3u}, std::chrono::milliseconds(1234)};
  std::optional<ExchangeError> close_failure;
  uint16_t close_status = 200;
  std::string close_url = "https://127.0.0.1:9002/demo/t/quorvex-demo/close";
  std::vector<std::string> events;
  std::vector<Box> boxes;
  std::vector<LogEvent> logged;
  std::string out, err;
  std::vector<std::source_location> positions;  // of each written line

  CommandLineDecision read_command_line() override {
    events.push_back("command line");
    return command;
  }
  void write_parser_text(Stream stream, std::string_view text) override {
    events.push_back(std::string(stream == Stream::Out ? "parser out: " : "parser err: ") + std::string(text));
  }
  Result<AgentSettings, std::string> load_settings() override {
    events.push_back("settings");
    if (settings_problem) return fail(*settings_problem);
    return settings;
  }
  Result<InfoReply, ExchangeError> fetch_info_document(const AgentSettings&) override {
    events.push_back("info");
    return info;
  }
  DataDir resolve_data_dir(const std::optional<std::string>& config) override {
    events.push_back("data dir " + config.value_or("-"));
    return data_dir;
  }
  std::string choose_stage() override {
    events.push_back("stage");
    return "demo.vekr";
  }
  ClientRun launch_client(std::string program, std::string stage, OsString dir) override {
    events.push_back("launch " + program + " " + stage + " " + dir);
    return client_run;
  }
  Result<CloseReply, ExchangeError> send_close_notice(const AgentSettings&) override {
    events.push_back("close");
    if (close_failure) return fail(*close_failure);
    return CloseReply{close_status, close_url};
  }
  void write_line(Stream stream, std::string_view line, std::source_location where) override {
    events.push_back(std::string(stream == Stream::Out ? "out: " : "err: ") + std::string(line));
    positions.push_back(where);
    (stream == Stream::Out ? out : err) += std::string(line) + "\n";
  }
  void show_message(std::string_view title, std::string_view text, IconKind icon) override {
    EXPECT_EQ(icon, IconKind::Error);
    events.push_back("box " + std::string(title));
    boxes.push_back({std::string(title), std::string(text)});
  }
  void report_event(const LogEvent& event) override {
    events.push_back("event " + std::to_string(event.id));
    logged.push_back(event);
  }
};

ExchangeError connect_failure(IoError cause) {
  return ExchangeError::at_url("https://127.0.0.1:9002/info", "error trying to connect: " + cause.display(), cause);
}

EventField field(std::string_view name, std::string value, FieldKind kind = FieldKind::Text) {
  return {name, std::move(value), kind};
}

// The order matters: the path is printed before the data directory is looked up, and the close
// notice follows the client. The path is printed quoted with doubled backslashes, while
// launch_client gets it as it is. The result is 0 although the client ended with 3.
TEST(Launcher, NormalRunStartsTheClientThenSendsTheCloseNotice) {
  FakeSteps steps;
  EXPECT_EQ(run_launch(steps), 0);
  EXPECT_EQ(steps.events, (std::vector<std::string>{"command line", "settings", "info",
                                                    "out: \"D:\\\\Exam\\\\client.exe\"", "data dir cfg", "stage",
                                                    "launch D:\\Exam\\client.exe demo.vekr C:\\work\\data", "close"}));
  EXPECT_EQ(steps.err, "");
  EXPECT_TRUE(steps.boxes.empty());
}

// Comparing the whole event list shows that no settings are loaded and no agent is asked once the
// parser has answered. The result is the answer's own, 0 or 1.
TEST(Launcher, TheParsersOwnAnswersEndTheRunBeforeAnythingElse) {
  const CommandLineDecision answers[] = {
      {false, std::nullopt, Stream::Out, "quorvexdemo 1.0.0\n", 0},
      {false, std::nullopt, Stream::Err, "error: Found argument 'x'\n", 1},
  };
  for (const CommandLineDecision& answer : answers) {
    FakeSteps steps;
    steps.command = answer;
    EXPECT_EQ(run_launch(steps), answer.outcome);
    EXPECT_EQ(steps.events,
              (std::vector<std::string>{
                  "command line", (answer.stream == Stream::Out ? "parser out: " : "parser err: ") + answer.text}));
    EXPECT_TRUE(steps.boxes.empty());
  }
}

TEST(Launcher, FailedCloseNoticeIsOnlyALine) {
  FakeSteps steps;
  steps.close_failure = ExchangeError::at_url("https://127.0.0.1:9002/demo/t/quorvex-demo/close",
                                              "error trying to connect: connection refused (os error 111)");
  EXPECT_EQ(run_launch(steps), 0);
  EXPECT_EQ(steps.err,
            "close failure: https://127.0.0.1:9002/demo/t/quorvex-demo/close: error trying to connect: "
            "connection refused (os error 111)\n");
  // The line, then its event.
  EXPECT_EQ(steps.events[steps.events.size() - 2], "err: " + steps.err.substr(0, steps.err.size() - 1));
  EXPECT_EQ(steps.events.back(), "event 1005");
  EXPECT_TRUE(steps.boxes.empty());
}

// Every way the first half of a run ends: the steps taken up to it, then its
// line (on its own stream) when it has one, its event, its box; nothing after
// (neither the client nor the close notice), and the event's outcome is the code.
TEST(Launcher, EachFailureEndsWithItsLineThenItsEventThenItsBox) {
  const std::vector<std::string> settings_read = {"command line", "settings"};
  const std::vector<std::string> agent_asked = {"command line", "settings", "info"};
  const std::vector<std::string> data_dir_sought = {"command line", "settings", "info",
                                                    "out: \"D:\\\\Exam\\\\client.exe\"", "data dir cfg"};
  struct Case {
    const char* name;
    void (*arrange)(FakeSteps&);
    const std::vector<std::string>& before;
    std::optional<std::string> line;  // as recorded: "out: ..." or "err: ..."
    LogEvent event;
    Box box;
  };
  const Case cases[] = {
      {"settings file",
       [](FakeSteps& s) {
         s.settings_problem =
             "agent settings file \"C:\\\\Quorvex\\\\quorvexdemo.json\": line 1, column 2: unknown member (known: "
             "port)";
       },
       settings_read,
       "err: error: Custom { kind: InvalidData, error: \"agent settings file \\\"C:\\\\\\\\Quorvex\\\\\\\\"
       "quorvexdemo.json\\\": line 1, column 2: unknown member (known: port)\" }",
       {1003,
        EventLevel::Error,
        {field("outcome", "1"),
         field("reason",
               "agent settings file \"C:\\\\Quorvex\\\\quorvexdemo.json\": line 1, column 2: unknown member (known: "
               "port)"),
         field("version", "1.0.0")}},
       {"错误",
        "agent settings file \"C:\\\\Quorvex\\\\quorvexdemo.json\": line 1, column 2: unknown member (known: "
        "port)"}},
      {"refused",
       [](FakeSteps& s) {
         s.info = fail(
             connect_failure(IoError::from_os(kind_for_os_code(10061) == ErrorKind::ConnectionRefused ? 10061 : 111)));
       },
       agent_asked,
       std::nullopt,
       {1001,
        EventLevel::Error,
        {field("outcome", "5"), field("address", "127.0.0.9:9555"), field("version", "1.0.0")}},
       {"错误", "请先安装Quorvex考试机"}},
      {"no cause",
       [](FakeSteps& s) { s.info = fail(ExchangeError::at_url("https://127.0.0.9:9555/info", "timed out")); },
       agent_asked,
       "err: error: Custom { kind: Other, error: \"failed to get agent info\" }",
       {1002,
        EventLevel::Error,
        {field("outcome", "1"), field("reason", "failed to get agent info"),
         field("detail", "https://127.0.0.9:9555/info: timed out"), field("status", "none"),
         field("version", "1.0.0")}},
       {"错误", "failed to get agent info"}},
      {"no cause, with its detail and status",
       [](FakeSteps& s) {
         s.info = fail(ExchangeError::without_url("timed out").with_detail("reply body not complete within 30 s", 203));
       },
       agent_asked,
       "err: error: Custom { kind: Other, error: \"failed to get agent info\" }",
       {1002,
        EventLevel::Error,
        {field("outcome", "1"), field("reason", "failed to get agent info"),
         field("detail", "reply body not complete within 30 s"), field("status", "203"), field("version", "1.0.0")}},
       {"错误", "failed to get agent info"}},
      // A TLS failure: its payload's text, not the exchange error's.
      {"cause",
       [](FakeSteps& s) { s.info = fail(connect_failure(IoError::custom(ErrorKind::Other, "tls says \"no\""))); },
       agent_asked,
       "err: error: Custom { kind: Other, error: \"tls says \\\"no\\\"\" }",
       {1002,
        EventLevel::Error,
        {field("outcome", "1"), field("reason", "tls says \"no\""),
         field("detail", "https://127.0.0.1:9002/info: error trying to connect: tls says \"no\""),
         field("status", "none"), field("version", "1.0.0")}},
       {"错误", "tls says \"no\""}},
      // A refusal that is not a system error is not the refused outcome.
      {"refused, not by the system",
       [](FakeSteps& s) {
         s.info = fail(connect_failure(IoError::custom(ErrorKind::ConnectionRefused, "refused by a proxy")));
       },
       agent_asked,
       "err: error: Custom { kind: Other, error: \"refused by a proxy\" }",
       {1002,
        EventLevel::Error,
        {field("outcome", "1"), field("reason", "refused by a proxy"),
         field("detail", "https://127.0.0.1:9002/info: error trying to connect: refused by a proxy"),
         field("status", "none"), field("version", "1.0.0")}},
       {"错误", "refused by a proxy"}},
      {"cause without payload",
       [](FakeSteps& s) { s.info = fail(connect_failure(IoError::bare(ErrorKind::ConnectionReset))); },
       agent_asked,
       "err: error: Custom { kind: Other, error: \"connection reset\" }",
       {1002,
        EventLevel::Error,
        {field("outcome", "1"), field("reason", "connection reset"),
         field("detail", "https://127.0.0.1:9002/info: error trying to connect: connection reset"),
         field("status", "none"), field("version", "1.0.0")}},
       {"错误", "connection reset"}},
      // The exchange went well: its reply's status, whatever it was.
      {"record",
       [](FakeSteps& s) {
         s.info = InfoReply{parse_info_document(R"({"client":{"Install":{}}})").value(), 203};
       },
       agent_asked,
       "err: error: Custom { kind: InvalidData, error: Error(\"missing field `path`\", line: 0, column: 0) }",
       {1002,
        EventLevel::Error,
        {field("outcome", "1"), field("reason", "missing field `path`"),
         field("detail", "the agent's document holds no valid client record: missing field `path`"),
         field("status", "203"), field("version", "1.0.0")}},
       {"错误", "missing field `path`"}},
      {"data dir",
       [](FakeSteps& s) {
         s.data_dir = {"C:\\no where\\data", false};
       },
       data_dir_sought,
       "out: data not found: \"C:\\\\no where\\\\data\"",
       {1004,
        EventLevel::Error,
        {field("outcome", "2"), field("data_dir", "C:\\no where\\data", FieldKind::OsPath), field("version", "1.0.0")}},
       {"Error", "配置错误：缺少运行需要的文件"}},
  };
  for (const Case& c : cases) {
    FakeSteps steps;
    steps.settings.host = "127.0.0.9";
    steps.settings.port = 9555;
    // The run's own end is not reported when the run never reached the client.
    steps.settings.log_every_run = true;
    c.arrange(steps);
    const int code = run_launch(steps);
    std::vector<std::string> expected = c.before;
    if (c.line) expected.push_back(*c.line);
    expected.push_back("event " + std::to_string(c.event.id));
    expected.push_back("box " + c.box.title);
    EXPECT_EQ(steps.events, expected) << c.name;
    EXPECT_EQ(steps.logged, std::vector<LogEvent>{c.event}) << c.name;
    EXPECT_EQ(steps.boxes, std::vector<Box>{c.box}) << c.name;
    EXPECT_EQ(std::to_string(code), c.event.fields.front().value) << c.name;
  }
}

// The source line a position names.
std::string source_line(const std::source_location& where) {
  // Line numbers of source_location start at 1, so after reading line() lines the last one read is
  // the one wanted. A file that yields no text gives an empty line, which then fails the search
  // for write_line.
  std::istringstream file(read_source_file(where.file_name()).value_or(""));
  std::string line;
  for (unsigned i = 0; i < where.line() && std::getline(file, line); ++i) {
  }
  return line;
}

TEST(Launcher, EachLineIsWrittenFromItsOwnPosition) {
  // A failed write is reported where the driver wrote the line, so each line
  // of the driver names a position of its own.
  FakeSteps normal;
  normal.close_failure = ExchangeError::at_url("https://127.0.0.1:9002/demo/t/quorvex-demo/close", "timed out");
  EXPECT_EQ(run_launch(normal), 0);
  FakeSteps failed;
  failed.info = fail(ExchangeError::at_url("https://127.0.0.1:9002/info", "timed out"));
  EXPECT_EQ(run_launch(failed), 1);
  FakeSteps missing;
  missing.data_dir = {"C:\\nowhere", false};
  EXPECT_EQ(run_launch(missing), 2);

  // The path line, the close-failure line, the line of a launch end: each is
  // reported at a call of write_line of the driver's own, and no two at the
  // same one, however the file is laid out. Every launch end writes its line,
  // on the stream its row names, through that one call.
  EXPECT_EQ(missing.positions.at(1).line(), failed.positions.at(0).line());
  const std::source_location lines[] = {normal.positions.at(0), normal.positions.at(1), failed.positions.at(0)};
  std::set<unsigned> seen;
  for (const std::source_location& where : lines) {
    EXPECT_STREQ(where.file_name(), "src/main/launcher.cpp");
    EXPECT_NE(source_line(where).find("write_line"), std::string::npos) << where.line() << ": " << source_line(where);
    seen.insert(where.line());
  }
  EXPECT_EQ(seen.size(), std::size(lines));
}

// ---- Events for the administrator ----

TEST(LauncherEvents, CloseNoticeFailuresAndRefusalsAreWarnings) {
  const std::string url = "https://127.0.0.1:9002/demo/t/quorvex-demo/close";
  struct Case {
    std::optional<ExchangeError> failure;
    uint16_t status;
    std::vector<LogEvent> logged;
  };
  const std::vector<Case> cases = {
      {ExchangeError::at_url(url, "timed out").with_detail("no reply head within 30 s"),
       0,
       {{1005,
         EventLevel::Warning,
         {field("outcome", "0"), field("reason", url + ": timed out"), field("detail", "no reply head within 30 s"),
          field("status", "none"), field("version", "1.0.0")}}}},
      {ExchangeError::at_url(url, "Infinite redirect loop").with_detail("redirect loop: " + url, 307),
       0,
       {{1005,
         EventLevel::Warning,
         {field("outcome", "0"), field("reason", url + ": Infinite redirect loop"),
          field("detail", "redirect loop: " + url), field("status", "307"), field("version", "1.0.0")}}}},
      {std::nullopt,
       401,
       {{1006,
         EventLevel::Warning,
         {field("outcome", "0"), field("status", "401"), field("url", url), field("version", "1.0.0")}}}},
      {std::nullopt,
       400,
       {{1006,
         EventLevel::Warning,
         {field("outcome", "0"), field("status", "400"), field("url", url), field("version", "1.0.0")}}}},
      {std::nullopt,
       503,
       {{1006,
         EventLevel::Warning,
         {field("outcome", "0"), field("status", "503"), field("url", url), field("version", "1.0.0")}}}},
      {std::nullopt, 200, {}},
      {std::nullopt, 204, {}},
      {std::nullopt, 302, {}},
      {std::nullopt, 399, {}},
  };
  for (const Case& c : cases) {
    FakeSteps steps;
    steps.close_failure = c.failure;
    steps.close_status = c.status;
    EXPECT_EQ(run_launch(steps), 0) << c.status;
    EXPECT_EQ(steps.logged, c.logged) << c.status;
    // A refusal adds nothing to the console: only a failure has its line.
    EXPECT_EQ(steps.out, "\"D:\\\\Exam\\\\client.exe\"\n") << c.status;
    EXPECT_EQ(steps.err.empty(), !c.failure.has_value()) << c.status;
    EXPECT_TRUE(steps.boxes.empty());
  }
}

TEST(LauncherEvents, LogEveryRunReportsTheClientsEndLast) {
  // The outcome is the driver's result and client_status the client's, so 0 and 3 stand side by
  // side. The duration is that of client_run, in milliseconds.
  const LogEvent ended{1008,
                       EventLevel::Information,
                       {field("outcome", "0"), field("client_status", "exit code: 3"), field("duration_ms", "1234"),
                        field("version", "1.0.0")}};
  FakeSteps plain;
  plain.settings.log_every_run = true;
  EXPECT_EQ(run_launch(plain), 0);
  EXPECT_EQ(plain.logged, std::vector<LogEvent>{ended});
  EXPECT_EQ(plain.events.back(), "event 1008");
  EXPECT_EQ(plain.events[plain.events.size() - 2], "close");

  // After the close notice's own event.
  FakeSteps refused;
  refused.settings.log_every_run = true;
  refused.close_status = 401;
  EXPECT_EQ(run_launch(refused), 0);
  // The test must stop here if the size is wrong, because the two elements are read next.
  ASSERT_EQ(refused.logged.size(), 2u);
  EXPECT_EQ(refused.logged[0].id, 1006);
  EXPECT_EQ(refused.logged[1], ended);

  // The status as the status line writes it.
  FakeSteps crashed;
  crashed.settings.log_every_run = true;
  // The 3 above is written in decimal, while this large status is expected in hexadecimal with
  // lower-case digits.
  crashed.client_run = {ExitStatus{0xC0000005u}, std::chrono::milliseconds(0)};
  EXPECT_EQ(run_launch(crashed), 0);
  ASSERT_EQ(crashed.logged.size(), 1u);
  EXPECT_EQ(crashed.logged[0].fields[1], field("client_status", "exit code: 0xc0000005"));
  EXPECT_EQ(crashed.logged[0].fields[2], field("duration_ms", "0"));

  // Off by default: a good run leaves nothing in the log.
  FakeSteps quiet;
  EXPECT_EQ(run_launch(quiet), 0);
  EXPECT_TRUE(quiet.logged.empty());
}

TEST(LauncherEvents, NoEventCarriesTheCloseCredentials) {
  const std::string password = "Pw-Distinct-8812";
  const std::string user = "Us3r-Distinct";
  const std::string credentials = basic_credentials(user, password);
  void (*const paths[])(FakeSteps&) = {
      [](FakeSteps&) {},
      [](FakeSteps& s) { s.close_status = 401; },
      [](FakeSteps& s) { s.close_failure = ExchangeError::without_url("timed out"); },
      [](FakeSteps& s) { s.info = fail(connect_failure(IoError::from_os(111))); },
      [](FakeSteps& s) { s.info = fail(connect_failure(IoError::from_os(10061))); },
      [](FakeSteps& s) { s.info = fail(ExchangeError::without_url("timed out")); },
      [](FakeSteps& s) {
        s.data_dir = {"/nowhere", false};
      },
  };
  for (auto arrange : paths) {
    FakeSteps steps;
    steps.settings.close_user = user;
    steps.settings.close_password = password;
    steps.settings.log_every_run = true;
    arrange(steps);
    (void)run_launch(steps);
    ASSERT_FALSE(steps.logged.empty());
    for (const LogEvent& event : steps.logged) {
      for (const EventField& f : event.fields) {
        for (const std::string& secret : {password, user, credentials, credentials.substr(6)}) {
          EXPECT_EQ(f.value.find(secret), std::string::npos) << event.id << " " << f.name << "=" << f.value;
        }
      }
    }
  }
}

}  // namespace

}  // namespace qv
