// The child's environment block on random inherited environments, beside a
// plain model of the rules: names in ASCII upper case, sorted in UTF-16 unit
// order, each once, QUORVEX_APP once with the launcher's value, the later of
// two names that differ only in case winning; and the block reads back.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/os_string.h"
#include "client/windows_child.h"
#include "fuzz_support.h"

using namespace qv;

using fuzz::require;

namespace {

std::u16string upper(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

bool has_lower(std::u16string_view text) {
  for (char16_t c : text) {
    if (c >= u'a' && c <= u'z') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The launcher's value, up to the first NUL unit, then an inherited block as
  // GetEnvironmentStringsW gives it; both reach the rules in WTF-8, as the
  // launcher converts them, and the model reads the UTF-16 units.
  const std::u16string units = fuzz::utf16_units(std::string_view(reinterpret_cast<const char*>(data), size));
  const size_t nul = units.find(u'\0');
  const std::u16string value = units.substr(0, nul);
  const std::u16string_view block =
      nul == std::u16string::npos ? std::u16string_view() : std::u16string_view(units).substr(nul + 1);
  const OsString value_text = utf16_to_wtf8(value);

  const std::vector<winchild::EnvironmentEntry> inherited = winchild::parse_environment_strings(utf16_to_wtf8(block));
  std::map<std::u16string, std::u16string> model;
  for (const winchild::EnvironmentEntry& entry : inherited) {
    const std::u16string name = wtf8_to_utf16(entry.name);
    require(!name.empty());
    require(name.find(u'=', 1) == std::u16string::npos);
    require(entry.name.find('\0') == std::string::npos && entry.value.find('\0') == std::string::npos);
    model.insert_or_assign(upper(name), wtf8_to_utf16(entry.value));
  }
  model.insert_or_assign(u"QUORVEX_APP", value);

  const std::vector<winchild::EnvironmentEntry> child =
      winchild::child_environment(inherited, "quorvex_App", value_text);
  require(child.size() == model.size());
  size_t app = 0;
  for (size_t i = 0; i < child.size(); ++i) {
    const std::u16string name = wtf8_to_utf16(child[i].name);
    require(!has_lower(name));
    if (i > 0) require(wtf8_to_utf16(child[i - 1].name) < name);
    if (name == u"QUORVEX_APP") {
      ++app;
      require(child[i].value == value_text);
    }
    const auto expected = model.find(name);
    require(expected != model.end() && expected->second == wtf8_to_utf16(child[i].value));
  }
  require(app == 1);
  require(winchild::find_variable(child, "Quorvex_app") == value_text);

  const OsString built = winchild::environment_block(child);
  require(built.size() >= 2 && built.ends_with(std::string_view("\0\0", 2)));
  const std::vector<winchild::EnvironmentEntry> again = winchild::parse_environment_strings(built);
  require(again.size() == child.size());
  for (size_t i = 0; i < again.size(); ++i) require(again[i].name == child[i].name && again[i].value == child[i].value);
  return 0;
}
