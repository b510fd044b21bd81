// Modal message boxes.
#pragma once

#include <string>
#include <string_view>

namespace qv {

enum class IconKind { Error, Info, NoIcon };

// The style value of each icon kind (system-modal, one OK button).
unsigned message_box_style(IconKind icon);

// Shows one modal box and returns after the user has dismissed it. A box that
// cannot be shown is skipped silently.
void show_message(std::string_view title, std::string_view text, IconKind icon);

// The part of a text before its first NUL; a box shows no more than that.
std::string_view cut_at_nul(std::string_view text);

// The box as plain text, for a terminal: title with the icon kind, the text,
// and the OK prompt; ends with a newline.
std::string plain_box_text(std::string_view title, std::string_view text, IconKind icon);

}  // namespace qv
