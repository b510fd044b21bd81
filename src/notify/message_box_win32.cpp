// Windows message boxes.
#include <windows.h>

#include "base/wide.h"
#include "notify/message_box.h"

namespace qv {

void show_message(std::string_view title, std::string_view text, IconKind icon) {
  // The converted texts end at the first NUL anyway; cutting first keeps the
  // rule in one place for every system.
  std::wstring wide_text = to_wide(cut_at_nul(text));
  std::wstring wide_title = to_wide(cut_at_nul(title));
  (void)MessageBoxW(nullptr, wide_text.c_str(), wide_title.c_str(), message_box_style(icon));
}

}  // namespace qv
