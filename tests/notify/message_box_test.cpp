/*
 * Checks the parts of the message box that need neither a window nor a terminal: style bits, the
 * cut at a NUL and the text form.
 */
#include "notify/message_box.h"

#include <gtest/gtest.h>

namespace qv {

namespace {

TEST(MessageBox, StylesAreSystemModal) {
  // 0x1000 is MB_SYSTEMMODAL and is set in all three; 0x10 and 0x40 add the error and information
  // icons.
  EXPECT_EQ(message_box_style(IconKind::Error), 0x1010u);
  EXPECT_EQ(message_box_style(IconKind::Info), 0x1040u);
  EXPECT_EQ(message_box_style(IconKind::NoIcon), 0x1000u);
}

TEST(MessageBox, TextEndsAtFirstNul) {
  EXPECT_EQ(cut_at_nul(std::string_view("abc\0def", 7)), "abc");
  EXPECT_EQ(cut_at_nul(std::string_view("\0x", 2)), "");
  EXPECT_EQ(cut_at_nul("错误"), "错误");
}

TEST(MessageBox, PlainText) {
  EXPECT_EQ(plain_box_text("错误", "请先安装Quorvex考试机", IconKind::Error),
            "*** 错误 (error) ***\n请先安装Quorvex考试机\n[ OK ] press Enter\n");
  EXPECT_EQ(plain_box_text("T", "x", IconKind::Info), "*** T (information) ***\nx\n[ OK ] press Enter\n");
  EXPECT_EQ(plain_box_text("T", "x", IconKind::NoIcon), "*** T ***\nx\n[ OK ] press Enter\n");
}

}  // namespace

}  // namespace qv
