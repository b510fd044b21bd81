/*
 * Calls show_message with shell scripts in place of the real dialog programs and checks which one
 * ran, with what arguments and input. The fixture makes a temporary folder the whole PATH, so only
 * programs a test installs there can be found. A test installs its scripts, shows a message and
 * then reads back the files "args" and "stdin" the script wrote. That reading directly follows the
 * call, so it relies on the script having finished when show_message returns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "notify/message_box.h"
#include "scoped_variable.h"

namespace qv {

namespace {

// A folder of fake dialog programs that record their arguments, one a line,
// and their standard input.
class FakeDialogs : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qv_dialogs_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    env_.set("PATH", dir_);
    env_.set("DISPLAY", ":99");
    env_.set("WAYLAND_DISPLAY", std::nullopt);
  }
  void TearDown() override {
    remove_all();
    // rmdir only removes an empty folder, so remove_all has to come first and has to name every
    // file a test may leave there.
    rmdir(dir_.c_str());
  }

  // The dialog programs and what they recorded.
  void remove_all() {
    for (const char* name : {"zenity", "kdialog", "xmessage", "args", "stdin"}) {
      unlink((dir_ + "/" + name).c_str());
    }
  }

  void install(const std::string& name) {
    std::string path = dir_ + "/" + name;
    std::ofstream script(path);
    // The script uses shell built-ins only, since PATH leads to no other tools. It takes its
    // folder and name from $0 and writes the name as the first line of "args", which shows which
    // program was chosen. The test for a non-empty line keeps a last line that has no line feed.
    script << "#!/bin/sh\n"
              "dir=${0%/*}\n"
              "printf '%s\\n' \"${0##*/}\" \"$@\" > \"$dir/args\"\n"
              "while IFS= read -r line || [ -n \"$line\" ]; do printf '%s\\n' \"$line\"; done > \"$dir/stdin\"\n";
    // Closing flushes the script and must come before it is run: Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  // Gives empty text when the file does not exist, which is how a test sees that no dialog ran.
  std::string recorded(const std::string& file) {
    std::ifstream in(dir_ + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  ScopedVariables env_;
  std::string dir_;
};

// The first of zenity, kdialog and xmessage on PATH shows the box; each gets
// the title and the text in its own way, never through a shell or markup.
TEST_F(FakeDialogs, EachDialogProgramGetsTitleAndText) {
  struct Case {
    const char* what;
    std::vector<std::string> installed;
    std::string_view title;
    std::string_view text;
    IconKind icon;
    std::string args;
    std::optional<std::string> input;
  };
  const Case cases[] = {
      {"zenity before kdialog, the text as it is",
       {"zenity", "kdialog"},
       "错误",
       "请先安装 \"Quorvex\" $HOME `x`",
       IconKind::Error,
       "zenity\n--error\n--no-markup\n--title=错误\n--text=请先安装 \"Quorvex\" $HOME `x`\n",
       std::nullopt},
      {"information",
       {"zenity"},
       "T",
       "x",
       IconKind::Info,
       "zenity\n--info\n--no-markup\n--title=T\n--text=x\n",
       std::nullopt},
      {"no icon is the information box",
       {"zenity"},
       "T",
       "y",
       IconKind::NoIcon,
       "zenity\n--info\n--no-markup\n--title=T\n--text=y\n",
       std::nullopt},
      {"title and text end at a NUL",
       {"zenity"},
       std::string_view("Err\0or", 6),
       std::string_view("abc\0def", 7),
       IconKind::Error,
       "zenity\n--error\n--no-markup\n--title=Err\n--text=abc\n",
       std::nullopt},
      {"kdialog when no zenity",
       {"kdialog", "xmessage"},
       "Error",
       "配置错误：缺少运行需要的文件",
       IconKind::Error,
       "kdialog\n--title\nError\n--error\n配置错误：缺少运行需要的文件\n",
       std::nullopt},
      {"kdialog's information box, a text like an option",
       {"kdialog", "xmessage"},
       "Info",
       "-x",
       IconKind::Info,
       "kdialog\n--title\nInfo\n--msgbox\n-x\n",
       std::nullopt},
      {"xmessage reads the text from standard input",
       {"xmessage"},
       "错误",
       "-geometry 1x1",
       IconKind::Error,
       "xmessage\n-title\n错误\n-buttons\nOK:0\n-default\nOK\n-center\n-file\n-\n",
       "Error\n\n-geometry 1x1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the last case's programs and records. A zenity left behind would be picked before
    // kdialog, and an old "args" could pass for a new one.
    remove_all();
    for (const std::string& name : c.installed) install(name);
    show_message(c.title, c.text, c.icon);
    EXPECT_EQ(recorded("args"), c.args);
    // Cases without an input leave standard input unchecked. The script ends each line with a line
    // feed, so the record cannot tell whether the last one was sent.
    if (c.input) {
      EXPECT_EQ(recorded("stdin"), *c.input);
    }
  }
}

// Linux refuses an argument past 128 KiB, so the dialog program gets the text
// cut, on a character boundary.
TEST_F(FakeDialogs, TextTooLongForAnArgumentIsCut) {
  install("zenity");
  std::string chinese;
  while (chinese.size() < (1 << 20)) chinese += "中";
  show_message("T", "x" + chinese, IconKind::Error);
  // The limit seen here is 64 KiB before the "…". The leading x takes one byte and 65535 bytes
  // hold exactly 21845 three-byte characters, 65536 in all.
  const std::string cut = "x" + chinese.substr(0, 65535) + "\xE2\x80\xA6";
  EXPECT_EQ(recorded("args"), "zenity\n--error\n--no-markup\n--title=T\n--text=" + cut + "\n");
  // Exactly 64 KiB is not cut and gets no "…".
  show_message("T", std::string(64 * 1024, 'b'), IconKind::Error);
  EXPECT_EQ(recorded("args"), "zenity\n--error\n--no-markup\n--title=T\n--text=" + std::string(64 * 1024, 'b') + "\n");
}

TEST_F(FakeDialogs, NoDisplayRunsNoDialog) {
  install("zenity");
  // An empty DISPLAY must count as no display; SetUp has already cleared WAYLAND_DISPLAY.
  env_.set("DISPLAY", "");
  // With a terminal the box would wait there for Enter.
  if (int tty = open("/dev/tty", O_RDWR | O_NOCTTY); tty >= 0) {
    close(tty);
    GTEST_SKIP() << "a controlling terminal would wait for Enter";
  }
  show_message("T", "x", IconKind::Error);
  EXPECT_EQ(recorded("args"), "");
}

TEST_F(FakeDialogs, WaylandAloneIsADisplay) {
  install("zenity");
  env_.set("DISPLAY", std::nullopt);
  env_.set("WAYLAND_DISPLAY", "wayland-0");
  show_message("T", "x", IconKind::Error);
  EXPECT_EQ(recorded("args"), "zenity\n--error\n--no-markup\n--title=T\n--text=x\n");
}

}  // namespace

}  // namespace qv
