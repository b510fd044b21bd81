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
  // GetEnvironmentStringsW gives it.
  const std::u16string units = fuzz::utf16_units(std::string_view(reinterpret_cast<const char*>(data), size));
  const size_t nul = units.find(u'\0');
  const std::u16string value = units.substr(0, nul);
  const std::u16string_view block = nul == std::u16string::npos ? std::u16string_view()
                                                                : std::u16string_view(units).substr(nul + 1);

  const std::vector<winchild::EnvironmentEntry> inherited = winchild::parse_environment_strings(block);
  std::map<std::u16string, std::u16string> model;
  for (const winchild::EnvironmentEntry& entry : inherited) {
    require(!entry.name.empty());
    require(entry.name.find(u'=', 1) == std::u16string::npos);
    require(entry.name.find(u'\0') == std::u16string::npos && entry.value.find(u'\0') == std::u16string::npos);
    model.insert_or_assign(upper(entry.name), entry.value);
  }
  model.insert_or_assign(u"QUORVEX_APP", value);

  const std::vector<winchild::EnvironmentEntry> child = winchild::child_environment(inherited, u"quorvex_App", value);
  require(child.size() == model.size());
  size_t app = 0;
  for (size_t i = 0; i < child.size(); ++i) {
    require(!has_lower(child[i].name));
    if (i > 0) require(child[i - 1].name < child[i].name);
    if (child[i].name == u"QUORVEX_APP") {
      ++app;
      require(child[i].value == value);
    }
    const auto expected = model.find(child[i].name);
    require(expected != model.end() && expected->second == child[i].value);
  }
  require(app == 1);
  require(winchild::find_variable(child, u"Quorvex_app") == value);

  const std::u16string built = winchild::environment_block(child);
  require(built.size() >= 2 && built.ends_with(std::u16string_view(u"\0\0", 2)));
  const std::vector<winchild::EnvironmentEntry> again = winchild::parse_environment_strings(built);
  require(again.size() == child.size());
  for (size_t i = 0; i < again.size(); ++i) require(again[i].name == child[i].name && again[i].value == child[i].value);
  return 0;
}
