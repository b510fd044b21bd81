// Feeds arbitrary settings files to the settings reader. The password may sit
// anywhere in a file (as a value, as a member name by mistake, in text that is
// not JSON), so every "$PW" in the input becomes the password, and every "$PE"
// the same password with one character written as an escape; no message may
// then hold the password. Settings that read are plain JSON by a reference
// parse of the same bytes as well.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/agent_settings.h"
#include "base/os_string.h"

using namespace qv;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Letters and a digit, so it is no part of any fixed text a message holds
// (member names, positions, the reader's words).
constexpr std::string_view kPassword = "S3cretPW";

std::string with_password(std::string_view input) {
  std::string text;
  for (size_t i = 0; i < input.size(); ++i) {
    const std::string_view rest = input.substr(i);
    if (rest.starts_with("$PW")) {
      text += kPassword;
      i += 2;
    } else if (rest.starts_with("$PE")) {
      text += "S\\u0033cretPW";
      i += 2;
    } else {
      text += input[i];
    }
  }
  return text;
}

// One JSON object with no byte-order mark and no NUL byte (which the
// reference would take for the end of its input), by the reference parse.
bool plain_json_object(const std::string& text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string::npos) return false;
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  return !value.is_discarded() && value.is_object();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = with_password(std::string_view(reinterpret_cast<const char*>(data), size));
  Result<AgentSettings, std::string> settings = parse_agent_settings(text);
  if (settings) {
    require(plain_json_object(text));
    require(settings.value().port >= 1);
    require(settings.value().scheme == "https" || settings.value().scheme == "http");
    return 0;
  }
  const std::string& message = settings.error();
  require(!message.empty());
  require(message.find('\n') == std::string::npos);
  require(is_valid_utf8(message));
  require(message.find(kPassword) == std::string::npos);
  return 0;
}
