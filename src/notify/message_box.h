// Modal message boxes.
#pragma once

#include <string_view>

enum class IconKind { Error, Info, NoIcon };

// The style value of each icon kind (system-modal, one OK button).
unsigned message_box_style(IconKind icon);

// Shows one modal box and returns after the user has dismissed it. A box that
// cannot be shown is skipped silently.
void show_message(std::string_view title, std::string_view text, IconKind icon);
