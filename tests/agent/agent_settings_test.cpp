#include "agent/agent_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/settings_file.h"

namespace {

TEST(AgentSettings, ShippedValues) {
  AgentSettings settings;
  EXPECT_EQ(settings.scheme, "https");
  EXPECT_EQ(settings.host, "127.0.0.1");
  EXPECT_EQ(settings.port, 9002);
  EXPECT_EQ(settings.info_path, "/info");
  EXPECT_EQ(settings.close_path, "/demo/t/quorvex-demo/close");
  EXPECT_EQ(settings.close_user, "vek");
  EXPECT_EQ(settings.close_password, "mek5093");
  EXPECT_FALSE(settings.agent_cert_sha256.has_value());
}

TEST(AgentSettings, EveryMemberOverrides) {
  Result<AgentSettings, std::string> settings = parse_agent_settings(R"({
    "scheme": "http", "host": "localhost", "port": 8443, "info_path": "/i", "close_path": "/c",
    "close_user": "u", "close_password": "p",
    "agent_cert_sha256": "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff"
  })");
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(settings->scheme, "http");
  EXPECT_EQ(settings->host, "localhost");
  EXPECT_EQ(settings->port, 8443);
  EXPECT_EQ(settings->info_path, "/i");
  EXPECT_EQ(settings->close_path, "/c");
  EXPECT_EQ(settings->close_user, "u");
  EXPECT_EQ(settings->close_password, "p");
  ASSERT_TRUE(settings->agent_cert_sha256.has_value());
  EXPECT_EQ((*settings->agent_cert_sha256)[0], 0x00);
  EXPECT_EQ((*settings->agent_cert_sha256)[10], 0xAA);
  EXPECT_EQ((*settings->agent_cert_sha256)[31], 0xFF);

  Result<AgentSettings, std::string> partial = parse_agent_settings(R"({"port": 1})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->port, 1);
  EXPECT_EQ(partial->host, "127.0.0.1");
}

TEST(AgentSettings, Problems) {
  struct Case {
    const char* text;
    const char* problem;
  } cases[] = {
      {"[]", "the file must hold one JSON object"},
      {R"({"hostname": "x"})", "unknown member \"hostname\""},
      {R"({"host": 1})", "member \"host\" must be a string"},
      {R"({"scheme": "ftp"})", "member \"scheme\" must be \"https\" or \"http\""},
      {R"({"port": 0})", "member \"port\" must be an integer from 1 to 65535"},
      {R"({"port": 65536})", "member \"port\" must be an integer from 1 to 65535"},
      {R"({"port": 9002.0})", "member \"port\" must be an integer from 1 to 65535"},
      {R"({"port": "9002"})", "member \"port\" must be an integer from 1 to 65535"},
      {R"({"agent_cert_sha256": "abc"})", "member \"agent_cert_sha256\" must be 64 hexadecimal digits"},
      {"{\"close_password\": 5}", "member \"close_password\" must be a string"},
      {"{\n  \"host\": \"x\",\n  oops\n}", "not valid JSON at line 3, column 3"},
      {"", "not valid JSON at line 1, column 1"},
  };
  for (const Case& c : cases) {
    Result<AgentSettings, std::string> settings = parse_agent_settings(c.text);
    ASSERT_FALSE(settings.ok()) << c.text;
    EXPECT_EQ(settings.error(), c.problem) << c.text;
  }
}

TEST(AgentSettings, MalformedTextNeverQuotesThePassword) {
  // The reader's own message would quote the token near the fault.
  for (const char* text : {R"({"close_password": "s3cr3t-pw)", R"({"close_password": "s3cr3t-pw" "x"})",
                           "{\"close_password\": \"s3cr3t-pw\x01\"}"}) {
    Result<AgentSettings, std::string> settings = parse_agent_settings(text);
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error().find("s3cr3t"), std::string::npos) << settings.error();
  }
}

class SettingsFile : public testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("quorvex-settings-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& text) { std::ofstream(dir / kSettingsFileName, std::ios::binary) << text; }
  OsString dir_text() const { return dir.string(); }

  std::filesystem::path dir;
};

TEST_F(SettingsFile, MissingFileGivesTheShippedValues) {
  AgentSettings settings = load_agent_settings(dir_text());
  EXPECT_EQ(settings.port, 9002);
  EXPECT_EQ(settings.close_password, "mek5093");
}

TEST_F(SettingsFile, FileIsRead) {
  write(R"({"port": 9100, "close_password": "other"})");
  AgentSettings settings = load_agent_settings(dir_text());
  EXPECT_EQ(settings.port, 9100);
  EXPECT_EQ(settings.close_password, "other");
}

TEST_F(SettingsFile, TooLargeFileFails) {
  write(std::string(kMaxSettingsFileSize + 1, ' '));
  Result<std::optional<std::string>, IoError> text =
      read_settings_file((dir / kSettingsFileName).string(), kMaxSettingsFileSize);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind(), ErrorKind::InvalidData);
}

TEST_F(SettingsFile, MalformedFileIsAFatalStopNamingTheFile) {
  write(R"({"close_password": "s3cr3t-pw", "port": 0})");
  EXPECT_EXIT(load_agent_settings(dir_text()), testing::ExitedWithCode(101),
              "agent settings file .*quorvexdemo\\.json.*: member \"port\" must be an integer from 1 to 65535");
}

}  // namespace
