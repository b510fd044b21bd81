#include "agent/agent_settings.h"

#include <nlohmann/json.hpp>

#include "agent/settings_file.h"
#include "base/paths.h"
#include "notify/process_exit.h"
#include "notify/quote.h"

namespace {

using json = nlohmann::json;

// Notes only where the text stopped being JSON. The reader's own message is
// not used: it quotes the text near the fault, which may be the password.
struct ErrorPosition final : nlohmann::json_sax<json> {
  size_t position = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t at, const std::string&, const nlohmann::detail::exception&) override {
    position = at;
    return false;
  }
};

std::string where_in(const std::string& text, size_t position) {
  // The reader counts the byte it stopped at.
  size_t at = position > 0 ? std::min(position - 1, text.size()) : 0;
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<AgentSettings, std::string> from_document(const json& document) {
  if (!document.is_object()) return fail(std::string("the file must hold one JSON object"));
  AgentSettings settings;
  for (const auto& item : document.items()) {
    const std::string& name = item.key();
    const json& value = item.value();
    auto problem = [&](std::string_view what) { return fail("member " + quote_text(name) + " " + std::string(what)); };
    std::string* text = name == "host"             ? &settings.host
                        : name == "info_path"      ? &settings.info_path
                        : name == "close_path"     ? &settings.close_path
                        : name == "close_user"     ? &settings.close_user
                        : name == "close_password" ? &settings.close_password
                                                   : nullptr;
    if (text != nullptr) {
      if (!value.is_string()) return problem("must be a string");
      *text = value.get_ref<const std::string&>();
    } else if (name == "scheme") {
      if (!value.is_string() || (value != "https" && value != "http")) return problem("must be \"https\" or \"http\"");
      settings.scheme = value.get_ref<const std::string&>();
    } else if (name == "port") {
      if (!value.is_number_integer() || value.get<int64_t>() < 1 || value.get<int64_t>() > 65535) {
        return problem("must be an integer from 1 to 65535");
      }
      settings.port = static_cast<uint16_t>(value.get<int64_t>());
    } else if (name == "agent_cert_sha256") {
      const std::string* digits = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
      if (digits == nullptr || digits->size() != 64) return problem("must be 64 hexadecimal digits");
      std::array<uint8_t, 32> digest{};
      for (size_t i = 0; i < 32; ++i) {
        int high = hex_value((*digits)[2 * i]);
        int low = hex_value((*digits)[2 * i + 1]);
        if (high < 0 || low < 0) return problem("must be 64 hexadecimal digits");
        digest[i] = static_cast<uint8_t>(high * 16 + low);
      }
      settings.agent_cert_sha256 = digest;
    } else {
      return fail("unknown member " + quote_text(name));
    }
  }
  return settings;
}

}  // namespace

Result<AgentSettings, std::string> parse_agent_settings(const std::string& text) {
  try {
    ErrorPosition position;
    if (!json::sax_parse(text, &position)) return fail("not valid JSON at " + where_in(text, position.position));
    json document = json::parse(text, nullptr, false);
    if (document.is_discarded()) return fail(std::string("not valid JSON"));
    return from_document(document);
  } catch (const std::exception&) {
    return fail(std::string("the file could not be read as JSON"));
  }
}

AgentSettings load_agent_settings(const OsString& program_dir) {
  const OsString path = join_path(program_dir, kSettingsFileName);
  const std::string prefix = "agent settings file " + quote_os(path) + ": ";
  Result<std::optional<std::string>, IoError> text = read_settings_file(path, kMaxSettingsFileSize);
  if (!text) fatal_stop(prefix + "cannot be read: " + text.error().display());
  if (!*text) return AgentSettings{};
  Result<AgentSettings, std::string> settings = parse_agent_settings(**text);
  if (!settings) fatal_stop(prefix + settings.error());
  return std::move(settings.value());
}
