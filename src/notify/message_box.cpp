/*
 * Turns a box's icon kind into its style value or label, cuts text at the first NUL and composes
 * the plain-text form, without calling the system.
 */
#include "notify/message_box.h"

namespace qv {

namespace {

std::string_view icon_label(IconKind icon) {
  switch (icon) {
    case IconKind::Error: return " (error)";
    case IconKind::Info: return " (information)";
    case IconKind::NoIcon: return "";
  }
  return "";
}

}  // namespace

unsigned message_box_style(IconKind icon) {
  switch (icon) {
    // The base 0x1000 is system-modal with one OK button; the error icon adds 0x10, the
    // information icon 0x40.
    case IconKind::Error: return 0x1010;
    case IconKind::Info: return 0x1040;
    case IconKind::NoIcon: return 0x1000;
  }
  return 0x1000;
}

std::string_view cut_at_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

std::string plain_box_text(std::string_view title, std::string_view text, IconKind icon) {
  std::string box = "*** ";
  box += title;
  box += icon_label(icon);
  box += " ***\n";
  box += text;
  box += "\n[ OK ] press Enter\n";
  return box;
}

}  // namespace qv
