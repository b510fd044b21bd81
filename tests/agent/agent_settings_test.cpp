#include "agent/agent_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/settings_file.h"
#include "base/paths.h"
#include "notify/quote.h"

namespace qv {

using namespace std::string_literals;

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
  EXPECT_EQ(settings.agent_account, AgentAccount::Any);
  EXPECT_FALSE(settings.log_every_run);
}

TEST(AgentSettings, EveryMemberOverrides) {
  Result<AgentSettings, std::string> settings = parse_agent_settings(R"({
    "scheme": "http", "host": "localhost", "port": 8443, "info_path": "/i", "close_path": "/c",
    "close_user": "u", "close_password": "p",
    "agent_cert_sha256": "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff",
    "agent_account": "service", "log_every_run": true
  })");
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(settings.value().scheme, "http");
  EXPECT_EQ(settings.value().host, "localhost");
  EXPECT_EQ(settings.value().port, 8443);
  EXPECT_EQ(settings.value().info_path, "/i");
  EXPECT_EQ(settings.value().close_path, "/c");
  EXPECT_EQ(settings.value().close_user, "u");
  EXPECT_EQ(settings.value().close_password, "p");
  ASSERT_TRUE(settings.value().agent_cert_sha256.has_value());
  EXPECT_EQ((*settings.value().agent_cert_sha256)[0], 0x00);
  EXPECT_EQ((*settings.value().agent_cert_sha256)[10], 0xAA);
  EXPECT_EQ((*settings.value().agent_cert_sha256)[31], 0xFF);
  EXPECT_EQ(settings.value().agent_account, AgentAccount::Service);
  EXPECT_TRUE(settings.value().log_every_run);
  EXPECT_FALSE(parse_agent_settings(R"({"log_every_run": false})").value().log_every_run);

  Result<AgentSettings, std::string> partial = parse_agent_settings(R"({"port": 1})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial.value().port, 1);
  EXPECT_EQ(partial.value().host, "127.0.0.1");
  EXPECT_EQ(partial.value().agent_account, AgentAccount::Any);
}

// The pin as people copy it: 64 digits, or the colon-separated pairs that
// `openssl x509 -fingerprint -sha256` prints; either case. Anything between
// the two forms is refused rather than guessed at.
TEST(AgentSettings, CertificatePinForms) {
  const std::string plain = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string pairs;
  for (size_t i = 0; i < plain.size(); i += 2) pairs += (i == 0 ? "" : ":") + plain.substr(i, 2);
  std::string upper = pairs;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  std::string mixed = plain.substr(0, 2) + ":" + plain.substr(2);  // one colon only
  std::string trailing = pairs + ":";
  std::string dashes = pairs;
  std::replace(dashes.begin(), dashes.end(), ':', '-');
  std::string odd = "0:0" + pairs.substr(3);  // 95 characters, colons misplaced
  struct Case {
    std::string value;
    bool accepted;
  };
  const Case cases[] = {
      {plain, true},        {pairs, true},
      {upper, true},        {"SHA256 Fingerprint=" + upper, false},
      {mixed, false},       {trailing, false},
      {dashes, false},      {odd, false},
      {" " + pairs, false}, {pairs.substr(0, 94), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<AgentSettings, std::string> settings = parse_agent_settings("{\"agent_cert_sha256\": \"" + c.value + "\"}");
    ASSERT_EQ(settings.ok(), c.accepted) << (settings.ok() ? std::string() : settings.error());
    if (!c.accepted) {
      EXPECT_EQ(settings.error(),
                "line 1, column 2: member \"agent_cert_sha256\" must be 64 hexadecimal digits, "
                "in pairs separated by colons or not");
      continue;
    }
    ASSERT_TRUE(settings.value().agent_cert_sha256.has_value());
    const std::array<uint8_t, 32>& digest = settings.value().agent_cert_sha256.value();
    EXPECT_EQ(digest[0], 0x00);
    EXPECT_EQ(digest[10], 0xAA);
    EXPECT_EQ(digest[31], 0xFF);
  }
}

// What the file's text may not be, and the exact problem text of each.
TEST(AgentSettings, Problems) {
  const std::string known =
      " (known: scheme, host, port, info_path, close_path, close_user, close_password, agent_cert_sha256, "
      "agent_account, log_every_run)";
  struct Case {
    std::string text;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"[]", "the file must hold one JSON object"},
      {"\"x\"", "the file must hold one JSON object"},
      {R"({"hostname": "x"})", "line 1, column 2: unknown member" + known},
      {R"({"host": 1})", "line 1, column 2: member \"host\" must be a string"},
      {R"({"host": null})", "line 1, column 2: member \"host\" must be a string"},
      {R"({"scheme": "ftp"})", "line 1, column 2: member \"scheme\" must be \"https\" or \"http\""},
      {R"({"port": 0})", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {R"({"port": -1})", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {R"({"port": 65536})", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {R"({"port": 18446744073709551615})", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {R"({"port": 9002.0})", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {R"({"port": "9002"})", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {R"({"port": [9002]})", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {R"({"port": {"value": 9002}})", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {R"({"agent_cert_sha256": "abc"})",
       "line 1, column 2: member \"agent_cert_sha256\" must be 64 hexadecimal digits, "
       "in pairs separated by colons or not"},
      {R"({"agent_cert_sha256": ")" + std::string(63, '0') + "g\"}",
       "line 1, column 2: member \"agent_cert_sha256\" must be 64 hexadecimal digits, "
       "in pairs separated by colons or not"},
      {"{\"close_password\": 5}", "line 1, column 2: member \"close_password\" must be a string"},
      {R"({"agent_account": "Service"})", "line 1, column 2: member \"agent_account\" must be \"service\""},
      {R"({"agent_account": "user"})", "line 1, column 2: member \"agent_account\" must be \"service\""},
      {R"({"agent_account": ""})", "line 1, column 2: member \"agent_account\" must be \"service\""},
      {R"({"agent_account": null})", "line 1, column 2: member \"agent_account\" must be \"service\""},
      {R"({"agent_account": true})", "line 1, column 2: member \"agent_account\" must be \"service\""},
      {R"({"log_every_run": "true"})", "line 1, column 2: member \"log_every_run\" must be true or false"},
      {R"({"log_every_run": 1})", "line 1, column 2: member \"log_every_run\" must be true or false"},
      {R"({"log_every_run": null})", "line 1, column 2: member \"log_every_run\" must be true or false"},
      {R"({"host": true})", "line 1, column 2: member \"host\" must be a string"},
      // Positions: of the member's name, in characters, lines counted at line feeds.
      {"{\n  \"host\": \"x\",\n  \"port\": true\n}",
       "line 3, column 3: member \"port\" must be an integer from 1 to 65535"},
      {"{\r\n\"x\": 1}", "line 2, column 1: unknown member" + known},
      {R"({"host": "\u6d4b\u8bd5", "x": 1})", "line 1, column 26: unknown member" + known},
      {"{\"host\": \"\u6d4b\u8bd5\", \"x\": 1}", "line 1, column 16: unknown member" + known},
      {R"({"port":1,"a\"b":2})", "line 1, column 11: unknown member" + known},
      {R"({"port": 1 , "\\": 2})", "line 1, column 14: unknown member" + known},
      // A member given twice, even when both values are good.
      {R"({"port": 9002, "port": 9003})", "line 1, column 16: member \"port\" is given twice"},
      {R"({"close_user": "a", "close_user": "a"})", "line 1, column 21: member \"close_user\" is given twice"},
      // The first problem in the order of the text.
      {R"({"port": "nonsense", "port": 9002})", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {R"({"port": "x", "bogus": 1})", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {R"({"bogus": 1, "port": "x"})", "line 1, column 2: unknown member" + known},
      {R"({"bogus": 1, oops})", "line 1, column 2: unknown member" + known},
      {R"({"port": 1, oops, "bogus": 1})", "line 1, column 13: not valid JSON"},
      // Not JSON.
      {"{\n  \"host\": \"x\",\n  oops\n}", "line 3, column 3: not valid JSON"},
      {"{/* note */}", "line 1, column 2: not valid JSON"},
      {R"({"host": 'x'})", "line 1, column 10: not valid JSON"},
      {"", "line 1, column 1: not valid JSON (the text ends early)"},
      {"  \n", "line 2, column 1: not valid JSON (the text ends early)"},
      {R"({"port": 9002)", "line 1, column 14: not valid JSON (the text ends early)"},
      // Not JSON the way the info document is not: a BOM, a NUL byte, data after the object.
      {"\xEF\xBB\xBF{}", "line 1, column 1: byte-order mark; save the file as UTF-8 without one"},
      {"\xEF\xBB{}", "line 1, column 2: not valid JSON"},
      {std::string("{\"port\":9002}\0 not json {{{", 27), "line 1, column 14: NUL byte"},
      {std::string("{\"port\":\0 9002}", 16), "line 1, column 9: NUL byte"},
      {std::string("{\"host\": \"a\0b\"}", 16), "line 1, column 12: NUL byte"},
      {std::string("\0", 1), "line 1, column 1: NUL byte"},
      {std::string("{\"bogus\": 1}\0", 13), "line 1, column 2: unknown member" + known},
      {std::string("{} x\0", 5), "line 1, column 4: data after the JSON object"},
      {R"({"port": 9002} x)", "line 1, column 16: data after the JSON object"},
      {"{}\n\n  \"text\"", "line 3, column 3: data after the JSON object"},
      {"{} {}", "line 1, column 4: data after the JSON object"},
      {"{}}", "line 1, column 3: data after the JSON object"},
  };
  for (const Case& c : cases) {
    Result<AgentSettings, std::string> settings = parse_agent_settings(c.text);
    ASSERT_FALSE(settings.ok()) << c.text;
    EXPECT_EQ(settings.error(), c.problem) << c.text;
  }
}

// Texts that are no JSON, or whose numbers lie far outside a double, each with
// the problem text the file has always had: a token out of place is named at
// its last character (or at the byte where it breaks), as a reader that reads
// a token before it judges its place names it.
TEST(AgentSettings, ProblemsStandWhereTheyAlwaysStood) {
  struct Case {
    std::string text;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"{\"port\": 9002 \"host\": \"a\"}", "line 1, column 20: not valid JSON"},
      {"{\"host\":\"a\" true}", "line 1, column 16: not valid JSON"},
      {"{\"host\" \"abc\"}", "line 1, column 13: not valid JSON"},
      {"{\"host\": \"\xE6\x97\xA5\xE6\x9C\xAC\" \"\xE6\x97\xA5\xE6\x9C\xAC\"}", "line 1, column 18: not valid JSON"},
      {"{\"port\": 1e309}", "line 1, column 14: not valid JSON"},
      {"\xEF\xBB{}", "line 1, column 2: not valid JSON"},
      {"{\"port\": 1e-9999999999}", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {"{\"port\": 1e9999999999}", "line 1, column 21: not valid JSON"},
      {"{\"port\": -1e309}", "line 1, column 15: not valid JSON"},
      {"{\"port\": 1.5e309 }", "line 1, column 16: not valid JSON"},
      {"{\"host\":\"a\" null}", "line 1, column 16: not valid JSON"},
      {"{\"host\":\"a\" false}", "line 1, column 17: not valid JSON"},
      {"{\"host\":\"a\" 12}", "line 1, column 14: not valid JSON"},
      {"{\"host\":\"a\" -12.5e3}", "line 1, column 19: not valid JSON"},
      {"{\"host\":\"a\" \"b\\\"c\"}", "line 1, column 18: not valid JSON"},
      {"{\"host\":\"a\" {}", "line 1, column 13: not valid JSON"},
      {"{\"host\":\"a\" []}", "line 1, column 13: not valid JSON"},
      {"{\"host\":\"a\" :}", "line 1, column 13: not valid JSON"},
      {"{\"host\":\"a\",}", "line 1, column 13: not valid JSON"},
      {"{\"host\":\"a\",,}", "line 1, column 13: not valid JSON"},
      {"{\"host\":\"a\"}}", "line 1, column 13: data after the JSON object"},
      {"{\"host\" :: \"a\"}", "line 1, column 10: not valid JSON"},
      {"{\"host\" , \"a\"}", "line 1, column 9: not valid JSON"},
      {"{\"host\" 12}", "line 1, column 10: not valid JSON"},
      {"{\"host\" true}", "line 1, column 12: not valid JSON"},
      {"{\"host\": tru}", "line 1, column 13: not valid JSON"},
      {"{\"host\": trux}", "line 1, column 13: not valid JSON"},
      {"{\"host\": truex}", "line 1, column 2: member \"host\" must be a string"},
      {"{\"host\": nul}", "line 1, column 13: not valid JSON"},
      {"{\"host\": 12x}", "line 1, column 2: member \"host\" must be a string"},
      {"{\"host\": 1.}", "line 1, column 12: not valid JSON"},
      {"{\"host\": 1.x}", "line 1, column 12: not valid JSON"},
      {"{\"host\": 1e}", "line 1, column 12: not valid JSON"},
      {"{\"host\": -}", "line 1, column 11: not valid JSON"},
      {"{\"host\": 01}", "line 1, column 2: member \"host\" must be a string"},
      {"{\"host\": \"a\x01\"}", "line 1, column 12: not valid JSON"},
      {"{\"host\": \"\\uD800\"}", "line 1, column 17: not valid JSON"},
      {"{\"host\": \"\\uDC00\"}", "line 1, column 16: not valid JSON"},
      {"{\"host\": \"\\q\"}", "line 1, column 12: not valid JSON"},
      {"{\"host\": \"\\u12G4\"}", "line 1, column 15: not valid JSON"},
      {"{\"host\": \"a\xC0\x80\"}", "line 1, column 12: not valid JSON"},
      {"{\"host\":\n \"a\"\n \"b\"}", "line 3, column 4: not valid JSON"},
      {"x", "line 1, column 1: not valid JSON"},
      {"[", "the file must hold one JSON object"},
      {"{", "line 1, column 2: not valid JSON (the text ends early)"},
      {"{\"host\"", "line 1, column 8: not valid JSON (the text ends early)"},
      {"{\"host\":", "line 1, column 9: not valid JSON (the text ends early)"},
      {"{\"host\":\"a\"", "line 1, column 12: not valid JSON (the text ends early)"},
      {"{\"host\":\"a\",", "line 1, column 13: not valid JSON (the text ends early)"},
      {" {\"host\":\"a\"} x", "line 1, column 15: data after the JSON object"},
      {"{\"host\":\"a\"} {}", "line 1, column 14: data after the JSON object"},
      {"{\"port\": 1e309, \"host\": \"a\"}", "line 1, column 14: not valid JSON"},
      {"{'host':1}", "line 1, column 2: not valid JSON"},
      {"{\"host\":\"a\"]", "line 1, column 12: not valid JSON"},
      {"{\"host\":\"a\" \"b", "line 1, column 15: not valid JSON (the text ends early)"},
      {"{\"host\":\"a\" tr", "line 1, column 15: not valid JSON (the text ends early)"},
      {"{\"host\":\"a\" 12", "line 1, column 14: not valid JSON"},
      {"{\"host\":\"a\" -", "line 1, column 14: not valid JSON (the text ends early)"},
      {"{\"host\":\"a\" \"b\x01\"}", "line 1, column 15: not valid JSON"},
      {"{\"host\":\"a\" trux}", "line 1, column 16: not valid JSON"},
      {"{\"host\":\"a\" 1.x}", "line 1, column 15: not valid JSON"},
      {"{\"host\":\"a\" \"a\\qb\"}", "line 1, column 16: not valid JSON"},
      {"{\"host\":\"a\" \"a\xFF"
       "b\"}",
       "line 1, column 15: not valid JSON"},
      {"{\"host\":\"a\" 0012}", "line 1, column 13: not valid JSON"},
      {"{\"host\":\"a\" -0.5E+3,}", "line 1, column 19: not valid JSON"},
      {"\xEF{}", "line 1, column 2: not valid JSON"},
      {"\xEF\xBB", "line 1, column 2: not valid JSON (the text ends early)"},
      {"\xEF", "line 1, column 2: not valid JSON (the text ends early)"},
      {"\xFF{}", "line 1, column 1: not valid JSON"},
      {"{\"host\":\"a\" \xE2\x80\xAE}", "line 1, column 13: not valid JSON"},
      {"{\"host\":\"a\" \"\\uD800\"}", "line 1, column 20: not valid JSON"},
      {"{\"host\":\"a\" \"\\u12\"}", "line 1, column 18: not valid JSON"},
      {"{\"port\":9002}}", "line 1, column 14: data after the JSON object"},
      {"{\"port\":9002}  1", "line 1, column 16: data after the JSON object"},
      {"{\"port\":9002 x", "line 1, column 14: not valid JSON"},
      {"{\"host\":\"a\"\n\n  \"b\"}", "line 3, column 5: not valid JSON"},
      {"{\"host\":\"a\" \"b\x00\"}"s, "line 1, column 15: NUL byte"},
      {"{\"host\":\"a\" tr\x00ue}"s, "line 1, column 15: NUL byte"},
      {"{\"host\":\"a\" 12\x00}"s, "line 1, column 14: not valid JSON"},
      {"{\"host\":\"a\" \"\\uDC00\"}", "line 1, column 19: not valid JSON"},
      {"{\"host\":\"a\" \"\\uD800\\u0041\"}", "line 1, column 25: not valid JSON"},
      {"{\"host\":\"a\" \"\\uD800x\"}", "line 1, column 20: not valid JSON"},
      {"{\"host\":\"a\" \"\\uD800\\uDC00\"}", "line 1, column 26: not valid JSON"},
      {"{\"host\":\"a\" \"\xED\xA0\x80\"}", "line 1, column 15: not valid JSON"},
      {"{\"host\":\"a\" \"\xE0\x80\x80\"}", "line 1, column 15: not valid JSON"},
      {"{\"host\":\"a\" \"\xC3\"}", "line 1, column 15: not valid JSON"},
      {"{\"port\": 1e9999999999, \"host\": \"a\"}", "line 1, column 21: not valid JSON"},
      {"{\"port\": 0.0000000001e-2147483640}", "line 1, column 2: member \"port\" must be an integer from 1 to 65535"},
      {"{\"host\":\"a\", \"port\": -0e9999999999}",
       "line 1, column 14: member \"port\" must be an integer from 1 to 65535"},
      {"{\"port\": 9002,\n \"host\": \"a\" \"b\"}", "line 2, column 16: not valid JSON"},
      {"{\"host\":\"\xE6\x97\xA5\xE6\x9C\xAC\" \"b\"}", "line 1, column 16: not valid JSON"},
      {"{\"host\":\"a\" nullx}", "line 1, column 16: not valid JSON"},
      {"{\"host\":\"a\" 1e+}", "line 1, column 16: not valid JSON"},
      {"{\"host\":\"a\" 1E5.}", "line 1, column 15: not valid JSON"},
  };
  for (const Case& c : cases) {
    Result<AgentSettings, std::string> settings = parse_agent_settings(c.text);
    ASSERT_FALSE(settings.ok()) << c.text;
    EXPECT_EQ(settings.error(), c.problem) << c.text;
  }
}

TEST(AgentSettings, WhiteSpaceAroundTheObjectIsFine) {
  Result<AgentSettings, std::string> settings = parse_agent_settings("\r\n\t {\"port\": 9100} \r\n\n");
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(settings.value().port, 9100);
  EXPECT_TRUE(parse_agent_settings("{}").ok());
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

// The password may stand anywhere in the file, also where a name, another
// member's value or broken JSON belongs; no problem text shows any of it.
TEST(AgentSettings, NoProblemTextShowsThePassword) {
  const std::string pw = "S3cretPW";
  const std::vector<std::string> texts = {
      R"({"S3cretPW": "close_password"})",
      R"({"close_password": "S3cretPW", "S3cretPW": 1})",
      R"({"bogus": "S3cretPW"})",
      R"({"close_password": "S3cretPW", "close_password": "S3cretPW"})",
      R"({"close_password": "S3cretPW", "port": "S3cretPW"})",
      R"({"close_password": "S3cretPW)",
      R"({"close_password": "S3cretPW" "x"})",
      R"({"close_password": S3cretPW})",
      R"({"close_password": "S3cretPW\q"})",
      "{\"close_password\": \"S3cretPW\x01\"}",
      "{\"close_password\": \"S3cr\xFF"
      "etPW\"}",
      R"({"close_password": "S3cretPW"} S3cretPW)",
      R"({"close_password": "S3cretPW"} "S3cretPW")",
      std::string("{\"close_password\": \"S3cretPW\"}\0S3cretPW", 38),
      "\xEF\xBB\xBF{\"close_password\": \"S3cretPW\"}",
      R"(S3cretPW)",
      R"("S3cretPW")",
      R"({"close_password": "S3cretPW", "port": 1, "close_user": ["S3cretPW"]})",
      R"({"close_password": "S3cretPW", "scheme": "S3cretPW"})",
      R"({"close_password": "S3cretPW", "agent_cert_sha256": "S3cretPW"})",
      R"({"close_password": "S3cretPW", S3cretPW: 1})",
      R"({"close_password": "S3cretPW", "log_every_run": "S3cretPW"})",
  };
  for (const std::string& text : texts) {
    Result<AgentSettings, std::string> settings = parse_agent_settings(text);
    ASSERT_FALSE(settings.ok()) << text;
    // No four characters of it in a row either.
    for (size_t i = 0; i + 4 <= pw.size(); ++i) {
      EXPECT_EQ(settings.error().find(pw.substr(i, 4)), std::string::npos) << text << " -> " << settings.error();
    }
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
  OsString path() const { return join_path(dir_text(), kSettingsFileName); }

  std::filesystem::path dir;
};

TEST_F(SettingsFile, MissingFileGivesTheShippedValues) {
  Result<AgentSettings, std::string> settings = load_agent_settings(dir_text());
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(settings.value().port, 9002);
  EXPECT_EQ(settings.value().close_password, "mek5093");
}

TEST_F(SettingsFile, FileIsRead) {
  write(R"({"port": 9100, "close_password": "other"})");
  Result<AgentSettings, std::string> settings = load_agent_settings(dir_text());
  ASSERT_TRUE(settings.ok()) << settings.error();
  EXPECT_EQ(settings.value().port, 9100);
  EXPECT_EQ(settings.value().close_password, "other");
}

TEST_F(SettingsFile, TooLargeFileFails) {
  write(std::string(kMaxSettingsFileSize + 1, ' '));
  Result<std::optional<std::string>, IoError> text =
      read_settings_file((dir / kSettingsFileName).string(), kMaxSettingsFileSize);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(load_agent_settings(dir_text()).error(),
            "agent settings file " + quote_os(path()) + ": is larger than 1048576 bytes");
}

// The problem is a value naming the file by its full path, for the driver to show.
TEST_F(SettingsFile, ProblemNamesTheFile) {
  write(R"({"close_password": "s3cr3t-pw", "port": 0})");
  EXPECT_EQ(load_agent_settings(dir_text()).error(),
            "agent settings file " + quote_os(path()) +
                ": line 1, column 33: member \"port\" must be an integer from 1 to 65535");
}

TEST_F(SettingsFile, DirectoryIsNoSettingsFile) {
  std::filesystem::create_directory(dir / kSettingsFileName);
  EXPECT_EQ(load_agent_settings(dir_text()).error(),
            "agent settings file " + quote_os(path()) + ": is not a regular file");
}

}  // namespace

}  // namespace qv
