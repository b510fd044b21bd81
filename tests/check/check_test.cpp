#include "check/check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/info_document.h"
#include "notify/io_error.h"

namespace qv {
namespace {

using std::chrono::milliseconds;

constexpr std::array<uint8_t, 32> kPresented = {0x62, 0x52, 0x26, 0xF2, 0xC7, 0xAA, 0x50, 0x57, 0xAC, 0x5D, 0x39,
                                                0x7F, 0x21, 0xAC, 0xAF, 0x33, 0x5F, 0x48, 0x6D, 0xBC, 0x12, 0x9E,
                                                0x12, 0xD5, 0xA1, 0x88, 0xC2, 0x85, 0x8B, 0x00, 0x5C, 0x34};
constexpr std::string_view kPresentedText =
    "62:52:26:F2:C7:AA:50:57:AC:5D:39:7F:21:AC:AF:33:5F:48:6D:BC:12:9E:12:D5:A1:88:C2:85:8B:00:5C:34";

InfoReply reply_with(std::string_view body) {
  Result<InfoDocument, std::string> document = parse_info_document(body);
  EXPECT_TRUE(document.ok());
  return {document ? std::move(document.value()) : InfoDocument{}, 200};
}

// A PC as the driver sees it; every step notes that it was called.
struct FakePc final : CheckSteps {
  Result<SettingsFound, std::string> settings = SettingsFound{{}, "/opt/q/quorvexdemo.json", std::nullopt};
  bool agent_answers = true;
  std::optional<ExchangeError> exchange_error;
  bool owner_refused = false;
  std::optional<TlsHandshake> handshake = TlsHandshake{"TLS 1.2", kPresented};
  std::string body = R"({"client":{"Install":{"path":"/opt/client/run","args":[]}}})";
  Probe client{true, "\"/opt/client/run\", a program this user can start", {}};
  DataDir data{"/opt/q/data", true};
  Probe events{true, "something receives at /dev/log", {}};
  std::vector<std::string> called;

  Result<SettingsFound, std::string> load_settings() override {
    called.push_back("settings");
    return settings;
  }
  AgentContact fetch_info_document(const AgentSettings&) override {
    called.push_back("agent");
    AgentContact contact;
    contact.url = "https://127.0.0.1:9002/info";
    contact.took = milliseconds(12);
    contact.handshake = handshake;
    contact.owner_refused = owner_refused;
    if (exchange_error) {
      contact.reply = fail(*exchange_error);
    } else {
      contact.reply = reply_with(body);
    }
    return contact;
  }
  Probe client_runnable(const std::string& path) override {
    called.push_back("client " + path);
    return client;
  }
  DataDir resolve_data_dir(const std::optional<std::string>& config) override {
    called.push_back("data " + config.value_or("-"));
    return data;
  }
  Probe events_receivable() override {
    called.push_back("events");
    return events;
  }
};

std::string verdicts(const CheckReport& report) {
  std::string text;
  for (const Finding& finding : report.findings) {
    text += (text.empty() ? "" : " ") + std::string(verdict_name(finding.verdict));
  }
  return text;
}

SettingsFound settings_with(void (*change)(AgentSettings&)) {
  SettingsFound found{{}, "/opt/q/quorvexdemo.json", std::vector<std::string>{"agent_cert_sha256"}};
  change(found.settings);
  return found;
}

ExchangeError exchange_failure(std::string_view message, std::optional<IoError> cause = std::nullopt) {
  return ExchangeError::at_url("https://127.0.0.1:9002/info", message, std::move(cause));
}

// The system's own refusal: 10061 on Windows, 111 on Linux.
ExchangeError refused() {
  const int32_t code = kind_for_os_code(10061) == ErrorKind::ConnectionRefused ? 10061 : 111;
  return exchange_failure("error trying to connect: refused", IoError::from_os(code));
}

// One row a PC: what is wrong with it, the verdicts in check order and the exit code.
TEST(CheckDriver, VerdictsAndExitCodeOfEachPc) {
  struct Row {
    const char* pc;
    void (*make)(FakePc&);
    const char* verdicts;
    int code;
  };
  const Row rows[] = {
      {"all good", [](FakePc&) {}, "ok ok ok ok ok ok ok", 0},
      {"settings unusable", [](FakePc& pc) { pc.settings = fail(std::string("agent settings file: line 1")); },
       "fail skip skip skip skip ok ok", 1},
      {"agent stopped",
       [](FakePc& pc) {
         pc.exchange_error = refused();
         pc.handshake.reset();
       },
       "ok fail skip skip skip ok ok", 2},
      {"agent answers 404 over a pinned handshake",
       [](FakePc& pc) {
         pc.settings = settings_with([](AgentSettings& s) { s.agent_cert_sha256 = kPresented; });
         pc.exchange_error = exchange_failure("the reply is not JSON");
       },
       "ok fail ok skip skip ok ok", 2},
      {"pin of another certificate",
       [](FakePc& pc) {
         pc.settings = settings_with([](AgentSettings& s) { s.agent_cert_sha256 = std::array<uint8_t, 32>{}; });
         pc.exchange_error = exchange_failure("error trying to connect: pin");
       },
       "ok ok fail skip skip ok ok", 4},
      {"agent not a service",
       [](FakePc& pc) {
         pc.settings = settings_with([](AgentSettings& s) { s.agent_account = AgentAccount::Service; });
         pc.exchange_error = ExchangeError::without_url("the agent at 127.0.0.1:9002 does not run as a system service");
         pc.owner_refused = true;
         pc.handshake.reset();
       },
       "ok ok fail skip skip ok ok", 4},
      {"document without a record", [](FakePc& pc) { pc.body = R"({"other":1})"; }, "ok ok ok fail skip ok ok", 8},
      {"client missing",
       [](FakePc& pc) {
         pc.client = {false, "\"/opt/client/run\": gone", {}};
       },
       "ok ok ok ok fail ok ok", 16},
      // The system's look would stop at the NUL; the launcher refuses the path.
      {"client path with a NUL",
       [](FakePc& pc) { pc.body = R"({"client":{"Install":{"path":"/opt/client/run\u0000x"}}})"; },
       "ok ok ok ok fail ok ok", 16},
      {"no data folder", [](FakePc& pc) { pc.data.exists = false; }, "ok ok ok ok ok fail ok", 32},
      {"no log receiver",
       [](FakePc& pc) {
         pc.events = {false, "nothing receives", "start it"};
       },
       "ok ok ok ok ok ok fail", 64},
      {"settings, data and events",
       [](FakePc& pc) {
         pc.settings = fail(std::string("bad"));
         pc.data.exists = false;
         pc.events = {false, "nothing receives", "start it"};
       },
       "fail skip skip skip skip fail fail", 1 + 32 + 64},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pc);
    FakePc pc;
    row.make(pc);
    const CheckReport report = run_checks(pc, std::nullopt);
    ASSERT_EQ(report.findings.size(), std::size(kChecks));
    for (size_t i = 0; i < report.findings.size(); ++i) EXPECT_EQ(report.findings[i].check, kChecks[i]);
    EXPECT_EQ(verdicts(report), row.verdicts);
    EXPECT_EQ(exit_code(report), row.code);
    for (const Finding& finding : report.findings) {
      EXPECT_EQ(finding.advice.empty(), finding.verdict != Verdict::Fail) << check_name(finding.check);
    }
  }
}

TEST(CheckDriver, SkippedStepsAreNotRun) {
  FakePc broken_settings;
  broken_settings.settings = fail(std::string("bad"));
  (void)run_checks(broken_settings, std::string("D:\\exam"));
  EXPECT_EQ(broken_settings.called, (std::vector<std::string>{"settings", "data D:\\exam", "events"}));

  FakePc stopped_agent;
  stopped_agent.exchange_error = refused();
  (void)run_checks(stopped_agent, std::nullopt);
  EXPECT_EQ(stopped_agent.called, (std::vector<std::string>{"settings", "agent", "data -", "events"}));

  FakePc good;
  (void)run_checks(good, std::nullopt);
  EXPECT_EQ(good.called, (std::vector<std::string>{"settings", "agent", "client /opt/client/run", "data -", "events"}));
}

TEST(CheckDriver, TrustNamesThePresentedCertificate) {
  FakePc pinned_other;
  pinned_other.settings = settings_with([](AgentSettings& s) { s.agent_cert_sha256 = std::array<uint8_t, 32>{}; });
  pinned_other.exchange_error = exchange_failure("error trying to connect: pin");
  const CheckReport report = run_checks(pinned_other, std::nullopt);
  EXPECT_EQ(report.presented_sha256, kPresented);
  EXPECT_EQ(report.findings[2].text, "not the pinned certificate; presented " + std::string(kPresentedText));
  EXPECT_EQ(report.findings[1].text, "127.0.0.1:9002 reached in 12 ms over TLS 1.2; not asked (see trust)");

  FakePc unpinned;
  EXPECT_EQ(run_checks(unpinned, std::nullopt).findings[2].text, "no pin; presented " + std::string(kPresentedText));

  FakePc stopped;
  stopped.exchange_error = refused();
  stopped.handshake.reset();
  const CheckReport none = run_checks(stopped, std::nullopt);
  EXPECT_EQ(none.presented_sha256, std::nullopt);
  EXPECT_EQ(none.findings[1].advice, "start the agent, or correct host and port in the settings file");
}

TEST(CheckDriver, SettingsFindingNamesMembersNeverValues) {
  FakePc pc;
  SettingsFound found{{}, "/opt/q/quorvexdemo.json", std::vector<std::string>{"port", "close_password"}};
  found.settings.close_password = "Pw-Distinct-4471";
  found.settings.port = 4431;
  pc.settings = found;
  const std::string lines = report_lines(run_checks(pc, std::nullopt));
  EXPECT_NE(lines.find("\"/opt/q/quorvexdemo.json\": sets port, close_password\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Pw-Distinct-4471"), std::string::npos);
  EXPECT_EQ(lines.find("4431"), std::string::npos);

  FakePc absent;
  EXPECT_EQ(run_checks(absent, std::nullopt).findings[0].text,
            "\"/opt/q/quorvexdemo.json\" absent: the shipped values");
}

TEST(CheckReport, LinesOfAFailingPc) {
  FakePc pc;
  pc.exchange_error = refused();
  pc.handshake.reset();
  EXPECT_EQ(report_lines(run_checks(pc, std::nullopt)),
            "[ ok ] settings  \"/opt/q/quorvexdemo.json\" absent: the shipped values\n"
            "[FAIL] agent     https://127.0.0.1:9002/info: error trying to connect: refused, after 12 ms\n"
            "                 to do: start the agent, or correct host and port in the settings file\n"
            "[skip] trust     needs a TLS handshake with the agent\n"
            "[skip] record    needs the agent's document\n"
            "[skip] client    needs the client record\n"
            "[ ok ] data      \"/opt/q/data\"\n"
            "[ ok ] events    something receives at /dev/log\n"
            "1 failed (agent), 3 skipped; exit code 2\n");
  FakePc good;
  const std::string lines = report_lines(run_checks(good, std::nullopt));
  EXPECT_TRUE(lines.ends_with("\nall 7 checks passed; exit code 0\n")) << lines;
}

TEST(CheckReport, JsonIsOneFlatLineMatchingTheFindings) {
  FakePc pc;
  pc.client = {false, "\"/opt/client/run\" is a folder, not a program", {}};
  const CheckReport report = run_checks(pc, std::nullopt);
  const std::string line = report_json(report, "1.0.0", "abc123");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const nlohmann::json json = nlohmann::json::parse(line);
  EXPECT_EQ(json["version"], "1.0.0");
  EXPECT_EQ(json["source_revision"], "abc123");
  EXPECT_EQ(json["agent_cert_sha256"], kPresentedText);
  EXPECT_EQ(json["exit_code"], 16);
  ASSERT_EQ(json["checks"].size(), report.findings.size());
  for (size_t i = 0; i < report.findings.size(); ++i) {
    const Finding& finding = report.findings[i];
    const std::string name(check_name(finding.check));
    EXPECT_EQ(json[name], verdict_name(finding.verdict));
    EXPECT_EQ(json["checks"][i]["name"], name);
    EXPECT_EQ(json["checks"][i]["finding"], finding.text);
    EXPECT_EQ(json["checks"][i].contains("to_do"), finding.verdict == Verdict::Fail);
  }
  EXPECT_EQ(json["client"], "fail");

  FakePc stopped;
  stopped.exchange_error = refused();
  stopped.handshake.reset();
  EXPECT_TRUE(nlohmann::json::parse(report_json(run_checks(stopped, std::nullopt), "1.0.0", "x"))["agent_cert_sha256"]
                  .is_null());
}

}  // namespace
}  // namespace qv
