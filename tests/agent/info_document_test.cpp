#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/client_info.h"
#include "thread_cpu_time.h"

namespace qv {

using namespace std::string_literals;

namespace {

// Names the stage at which a body stops. DecodeFails implies that parsing succeeded, so a row that
// moves from one failure to the other fails the test even though the body is refused either way.
enum class Outcome { ParseFails, Decodes, DecodeFails };

// One row of a table test. The last two members have defaults because an unreadable body has
// neither a path nor arguments, and a rejected one has only its message.
struct Case {
  std::string body;
  Outcome outcome;
  std::string text = {};  // the path when decoded, the message when decoding fails
  // Empty when args is missing or null, which is distinct from a list with no entries: "args":null
  // expects std::nullopt, while "args":[] expects an engaged, empty vector.
  std::optional<std::vector<std::string>> args = std::nullopt;
};

// Gives no expected text, so check asks only for a non-empty message. The wording of parse
// failures is looked at by the long-token tests further down.
Case unreadable(std::string body) { return {std::move(body), Outcome::ParseFails}; }
Case decodes(std::string body, std::string path, std::optional<std::vector<std::string>> args = std::nullopt) {
  return {std::move(body), Outcome::Decodes, std::move(path), std::move(args)};
}
// The message must be the complete text, since check compares it for equality and not as a
// substring.
Case rejects(std::string body, std::string message) {
  return {std::move(body), Outcome::DecodeFails, std::move(message)};
}

// A document whose client/Install is the given JSON text.
std::string install(const std::string& record) { return R"({"client":{"Install":)" + record + "}}"; }
// A document whose record has only a path, given as JSON text.
std::string path_of(const std::string& value) { return install(R"({"path":)" + value + "}"); }
// The message for a path of the wrong kind.
std::string not_a_string(const std::string& found) { return "invalid type: " + found + ", expected a string"; }
// Depth 2 gives "[[]]". Containers around the result count towards the nesting limit as well:
// inside a record, the body, client and Install objects are already open, so 124 arrays reach 3 +
// 124 = 127 and still read, while 125 reach 128 and do not.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Expected whenever no record is found, at whichever level the search ends. It says null whatever
// stood there instead: a body of true gives this text, whereas true as the value of Install is a
// record of the wrong kind and is named as a boolean.
constexpr const char* kNoRecord = "invalid type: null, expected struct ClientInfo";

// Makes a body fit for a failure trace: control bytes and those from 0x7f up become \x escapes, so
// a NUL or ill-formed UTF-8 can be seen. The cut comes after escaping, so 200 counts output
// characters and may fall inside an escape.
std::string printable(const std::string& bytes) {
  std::string out;
  // The unsigned type matters. Where char is signed, byte 0xC3 would reach snprintf as a negative
  // int and print as ffffffc3, which does not fit the buffer; as unsigned it prints as \xc3, four
  // characters and a terminator.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

// Returns void because the ASSERT macros leave the function with a plain return. They leave only
// this function, so a failed row does not keep the caller's loop from trying the next one.
void check(const Case& c) {
  Result<InfoDocument, std::string> document = parse_info_document(c.body);
  if (c.outcome == Outcome::ParseFails) {
    ASSERT_FALSE(document.ok());
    EXPECT_FALSE(document.error().empty());
    // There is no document to decode after a parse failure, so the row ends here.
    return;
  }
  // The streamed error() is evaluated only if the assertion fails, so it is not called on a
  // successful result. The assertion must also come before value() is used below.
  ASSERT_TRUE(document.ok()) << document.error();
  Result<ClientInfo, DecodingError> info = decode_client_info(document.value());
  if (c.outcome == Outcome::Decodes) {
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info.value().path, c.text);
    // Compares optionals, so an absent list and an empty list count as different.
    EXPECT_EQ(info.value().args, c.args);
  } else {
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().message, c.text);
    // Decoding is given the document and not the text, and the position is expected to be zero for
    // every decoding failure, however far into the body the offending value stood.
    EXPECT_EQ(info.error().line, 0u);
    EXPECT_EQ(info.error().column, 0u);
  }
}

TEST(InfoDocument, ReadsAndDecodesBodies) {
  const std::vector<Case> cases = {
      // Whole-body shape.
      unreadable(""),
      unreadable("   "),
      unreadable("null x"),
      unreadable("\xEF\xBB\xBF" + path_of(R"("x")")),
      unreadable("\xEF\xBB\xBF"
                 "null"),
      decodes(path_of(R"("x")") + "\n", "x"),
      decodes(" \t\r\n" + path_of(R"("x")") + " \t\r\n", "x"),
      unreadable("\f" + path_of(R"("x")")),
      unreadable(path_of(R"("x")") + "\v"),
      unreadable(path_of(R"("x")") + "\xC2\xA0"),
      unreadable(path_of(R"("x")") + " {}"),
      unreadable(path_of(R"("x")") + "x"),
      unreadable(path_of(R"("x")") + "\0"s),
      unreadable(path_of(R"("x")") + "\0garbage"s),
      unreadable("null\0"s),
      unreadable("\0"s),
      unreadable("{} {}"),
      unreadable("[1,]"),
      unreadable("[,1]"),
      unreadable("[1 2]"),
      unreadable("[1,,2]"),
      unreadable(R"({"a":1,})"),
      unreadable(R"({"a" 1})"),
      unreadable(R"({a:1})"),
      unreadable(R"({'a':1})"),
      unreadable("[1] // note"),
      unreadable("[1"),
      unreadable(R"({"client":)"),

      // Literals are lower case.
      rejects("true", kNoRecord),
      unreadable("True"),
      unreadable("NULL"),
      unreadable("nul"),
      unreadable("[NaN]"),
      unreadable("[Infinity]"),

      // Selecting the record.
      rejects("null", kNoRecord),
      rejects("[]", kNoRecord),
      rejects("{}", kNoRecord),
      rejects(R"("client")", kNoRecord),
      rejects(R"({"client":null})", kNoRecord),
      rejects(R"({"client":{}})", kNoRecord),
      rejects(R"({"client":[{"Install":{}}]})", kNoRecord),
      rejects(R"({"client":{"install":{"path":"x"}}})", kNoRecord),
      rejects(R"({"Client":{"Install":{"path":"x"}}})", kNoRecord),
      rejects(install("null"), kNoRecord),
      rejects(install(R"("x")"), R"(invalid type: string "x", expected struct ClientInfo)"),
      rejects(install("true"), "invalid type: boolean `true`, expected struct ClientInfo"),
      rejects(install("false"), "invalid type: boolean `false`, expected struct ClientInfo"),
      rejects(install("7"), "invalid type: integer `7`, expected struct ClientInfo"),
      rejects(install("-7.5"), "invalid type: floating point `-7.5`, expected struct ClientInfo"),

      // Object form.
      decodes(R"({"client":{"Install":{"path":"D:\\a.exe"}}})", "D:\\a.exe"),
      decodes(install(R"({"path":"D:\\a.exe","args":null})"), "D:\\a.exe"),
      decodes(install(R"({"path":"D:\\a.exe","args":[]})"), "D:\\a.exe", std::vector<std::string>{}),
      decodes(install(R"({"path":"x","args":["-a","b c",""]})"), "x", std::vector<std::string>{"-a", "b c", ""}),
      decodes(install(R"({"path":""})"), ""),
      decodes(install(R"({"other":[1,{"deep":null}],"path":"x","zzz":true})"), "x"),
      decodes(R"({"version":3,"client":{"name":"n","Install":{"path":"x"}},"extra":{}})", "x"),
      rejects(install("{}"), "missing field `path`"),
      rejects(install(R"({"Path":"x"})"), "missing field `path`"),
      rejects(install(R"({"args":["a"]})"), "missing field `path`"),
      rejects(path_of("null"), "invalid type: null, expected a string"),
      rejects(path_of("5"), not_a_string("integer `5`")),
      rejects(path_of("-5"), not_a_string("integer `-5`")),
      rejects(path_of("1.0"), not_a_string("floating point `1`")),
      rejects(path_of("[]"), not_a_string("sequence")),
      rejects(path_of("{}"), not_a_string("map")),
      rejects(install(R"({"path":"x","args":"-a"})"), R"(invalid type: string "-a", expected a sequence)"),
      rejects(install(R"({"path":"x","args":{}})"), "invalid type: map, expected a sequence"),
      rejects(install(R"({"path":"x","args":true})"), "invalid type: boolean `true`, expected a sequence"),
      rejects(install(R"({"path":"x","args":["a",2]})"), "invalid type: integer `2`, expected a string"),
      rejects(install(R"({"path":"x","args":["a",null,3]})"), "invalid type: null, expected a string"),
      rejects(install(R"({"path":"x","args":[["a"]]})"), "invalid type: sequence, expected a string"),
      // args comes before path in byte order, whatever the text's order.
      rejects(install(R"({"path":1,"args":2})"), "invalid type: integer `2`, expected a sequence"),
      rejects(install(R"({"args":5})"), "invalid type: integer `5`, expected a sequence"),

      // Array form.
      rejects(install("[]"), "invalid length 0, expected struct ClientInfo with 2 elements"),
      rejects(install(R"(["x"])"), "invalid length 1, expected struct ClientInfo with 2 elements"),
      decodes(install(R"(["x",null])"), "x"),
      decodes(install(R"(["x",["-a"]])"), "x", std::vector<std::string>{"-a"}),
      rejects(install(R"(["x",null,"y"])"), "invalid length 3, expected fewer elements in array"),
      rejects(install(R"(["x",[],1,2,3])"), "invalid length 5, expected fewer elements in array"),
      rejects(install("[5]"), not_a_string("integer `5`")),
      rejects(install(R"([5,null,"y"])"), not_a_string("integer `5`")),
      rejects(install(R"(["x",2,"y"])"), "invalid type: integer `2`, expected a sequence"),
      rejects(install(R"(["x",[7]])"), "invalid type: integer `7`, expected a string"),

      // Repeated names: the last wins; earlier values must still be well-formed.
      decodes(install(R"({"path":"a","path":"b"})"), "b"),
      decodes(R"({"client":1,"client":{"Install":{"path":"a"}}})", "a"),
      decodes(install(R"({"path":5,"path":"b"})"), "b"),
      decodes(install(R"({"args":5,"args":["c"],"path":"b"})"), "b", std::vector<std::string>{"c"}),
      rejects(R"({"client":{"Install":{"path":"a"}},"client":null})", kNoRecord),
      unreadable(R"({"client":[1,],"client":{"Install":{"path":"a"}}})"),
      unreadable(R"({"client":1e400,"client":{"Install":{"path":"a"}}})"),

      // Escapes in names and values.
      decodes(install(R"({"p\u0061th":"x"})"), "x"),
      decodes(install(R"({"path":"C:\u005cx.exe"})"), "C:\\x.exe"),
      decodes(install(R"({"path":"C:\\x.exe"})"), "C:\\x.exe"),
      decodes(R"({"\u0063lient":{"Inst\u0061ll":{"path":"x"}}})", "x"),
      decodes(path_of(R"("\"\\\/\b\f\n\r\t")"), "\"\\/\b\f\n\r\t"),
      decodes(path_of(R"("\u00e9\u00C9\u4e2d")"), "\xC3\xA9\xC3\x89\xE4\xB8\xAD"),
      decodes(path_of(R"("a\u0000b")"), "a\0b"s),
      decodes(path_of(R"("\ud83d\ude00")"), "\xF0\x9F\x98\x80"),
      decodes(path_of(R"("\uDBFF\uDFFF")"), "\xF4\x8F\xBF\xBF"),
      unreadable(path_of(R"("\ud83d")")),
      unreadable(path_of(R"("\ud83dx")")),
      unreadable(path_of(R"("\ud83d\u0041")")),
      unreadable(path_of(R"("\ud83d\ud83d")")),
      unreadable(path_of(R"("\ude00")")),
      unreadable(path_of(R"("\ude00\ud83d")")),
      unreadable(path_of(R"("\x41")")),
      unreadable(path_of(R"("\a")")),
      unreadable(path_of(R"("\'")")),
      unreadable(path_of(R"("\U0041")")),
      unreadable(path_of(R"("\u41")")),
      unreadable(path_of(R"("\u004g")")),
      unreadable(path_of(R"("abc)")),

      // Raw bytes in strings.
      unreadable(path_of("\"a\x01"
                         "b\"")),
      unreadable(path_of("\"a\x1f"
                         "b\"")),
      unreadable(path_of("\"a\tb\"")),
      unreadable(path_of("\"a\nb\"")),
      unreadable(path_of("\"a\0b\""s)),
      decodes(path_of("\"a\x7f"
                      "b\""),
              "a\x7f"
              "b"),
      decodes(path_of("\"\xE4\xB8\xAD\xF0\x9F\x98\x80\""), "\xE4\xB8\xAD\xF0\x9F\x98\x80"),
      unreadable(path_of("\"\xFF\"")),
      unreadable(path_of("\"\x80\"")),
      unreadable(path_of("\"\xC3\"")),
      unreadable(path_of("\"\xE4\xB8\"")),
      unreadable(path_of("\"\xC0\xAF\"")),          // overlong '/'
      unreadable(path_of("\"\xC1\xBF\"")),          // overlong
      unreadable(path_of("\"\xE0\x80\xAF\"")),      // overlong
      unreadable(path_of("\"\xF0\x80\x80\xAF\"")),  // overlong
      unreadable(path_of("\"\xED\xA0\x80\"")),      // surrogate encoded directly
      unreadable(path_of("\"\xF4\x90\x80\x80\"")),  // beyond U+10FFFF
      unreadable(path_of("\"\xF5\x80\x80\x80\"")),
      unreadable(install(R"({"pa)"
                         "\xFF"
                         R"(th":"x"})")),

      // Integers within the two 64-bit ranges stay integers; the rest are doubles.
      rejects(path_of("0"), not_a_string("integer `0`")),
      rejects(path_of("18446744073709551615"), not_a_string("integer `18446744073709551615`")),
      rejects(path_of("18446744073709551616"), not_a_string("floating point `18446744073709552000`")),
      rejects(path_of("-9223372036854775808"), not_a_string("integer `-9223372036854775808`")),
      rejects(path_of("-9223372036854775809"), not_a_string("floating point `-9223372036854776000`")),
      rejects(path_of("9223372036854775808"), not_a_string("integer `9223372036854775808`")),
      rejects(path_of("-1"), not_a_string("integer `-1`")),
      rejects(path_of("-0"), not_a_string("floating point `-0`")),
      rejects(path_of("-0.0"), not_a_string("floating point `-0`")),
      rejects(path_of("0.0"), not_a_string("floating point `0`")),
      rejects(path_of("1e2"), not_a_string("floating point `100`")),
      rejects(path_of("1E+2"), not_a_string("floating point `100`")),
      rejects(path_of("5e-1"), not_a_string("floating point `0.5`")),
      rejects(path_of("1e21"), not_a_string("floating point `1000000000000000000000`")),
      rejects(path_of("1e-7"), not_a_string("floating point `0.0000001`")),
      rejects(path_of("123.456"), not_a_string("floating point `123.456`")),
      rejects(path_of("0.1"), not_a_string("floating point `0.1`")),
      rejects(path_of("2.50"), not_a_string("floating point `2.5`")),
      rejects(path_of("-1.5e3"), not_a_string("floating point `-1500`")),
      rejects(path_of("0.30000000000000004"), not_a_string("floating point `0.30000000000000004`")),
      rejects(path_of("9007199254740993.0"), not_a_string("floating point `9007199254740992`")),
      rejects(path_of("1.7976931348623157e308"),
              not_a_string("floating point `17976931348623157" + std::string(292, '0') + "`")),
      rejects(path_of("5e-324"), not_a_string("floating point `0." + std::string(323, '0') + "5`")),
      rejects(path_of("1e-400"), not_a_string("floating point `0`")),
      rejects(path_of("-1e-400"), not_a_string("floating point `-0`")),
      unreadable(path_of("1e400")),
      unreadable(path_of("-1e400")),
      unreadable(path_of("1.8e308")),
      unreadable(R"({"ignored":1e400,"client":{"Install":{"path":"x"}}})"),
      unreadable(path_of("01")),
      unreadable(path_of("-01")),
      unreadable(path_of("00")),
      unreadable(path_of("+1")),
      unreadable(path_of("1.")),
      unreadable(path_of(".5")),
      unreadable(path_of("1e")),
      unreadable(path_of("1e+")),
      unreadable(path_of("-")),
      unreadable(path_of("0x10")),
      unreadable(path_of("1.5.2")),

      // Nesting: 127 open at once is the most.
      rejects(nested_arrays(127), kNoRecord),
      unreadable(nested_arrays(128)),
      unreadable(std::string(100000, '[')),
      unreadable(nested_arrays(100000)),
      decodes(install(R"({"path":"x","deep":)" + nested_arrays(124) + "}"), "x"),
      unreadable(install(R"({"path":"x","deep":)" + nested_arrays(125) + "}")),
  };

  for (const Case& c : cases) {
    // Assertion failures report a line inside check, which is the same for all rows; the trace
    // tells which body was being tried.
    SCOPED_TRACE(printable(c.body));
    check(c);
  }
}

// What the document keeps: the number kinds as the reader held them, the
// last of repeated names, and of the record only what decoding examines.
TEST(InfoDocument, KeepsTheLastRecordAndWhatDecodingExamines) {
  // Repeats names at three levels: client in the body, Install within the second client, and path
  // within the second Install. The Install at the top level has the right name but stands outside
  // client, so it must not be taken for the record.
  Result<InfoDocument, std::string> document = parse_info_document(
      R"({"client":{"Install":{"path":"old"}},"z":18446744073709551615,)"
      R"("client":{"Install":[1],"Install":{"args":["a","",7,"b"],"path":-0,"other":"x","path":"p"}},)"
      R"("Install":{"path":"not the record"}})");
  ASSERT_TRUE(document.ok()) << document.error();
  // The record's own value only marks its kind. An empty map is expected although the object has
  // members, because path and args are kept beside it and "other" is not kept.
  EXPECT_EQ(document.value().record, JsonScalar(JsonMap{}));
  EXPECT_EQ(document.value().path, std::optional<JsonScalar>("p"));
  ASSERT_TRUE(document.value().args.has_value());
  EXPECT_EQ(document.value().args->value, JsonScalar(JsonSequence{}));
  // Strings are gathered up to the first element that is not one. From ["a","",7,"b"] the list
  // keeps "a" and "", the 7 becomes the stray, and "b" is dropped, since decoding already fails at
  // the 7.
  EXPECT_EQ(document.value().args->strings, (TextList{"a", ""}));
  // The type is part of the check: a non-negative integer is held as uint64_t, so an int64_t or a
  // double of value 7 would not compare equal.
  EXPECT_EQ(document.value().args->stray, std::optional<JsonScalar>(uint64_t{7}));
  // The earlier Install was the array [1]. A count or first element left over from it would mean
  // that replacing a record does not clear what the former one stored.
  EXPECT_EQ(document.value().elements, 0u);
  EXPECT_FALSE(document.value().first.has_value());

  Result<InfoDocument, std::string> array =
      parse_info_document(R"({"client":{"Install":[-9223372036854775808,[[],"x"],{"path":"y"}]}})");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array.value().record, JsonScalar(JsonSequence{}));
  // In the array form the first element stands for the path and the second for the arguments. The
  // third is only counted, which is enough for decoding to report a wrong length.
  EXPECT_EQ(array.value().elements, 3u);
  // The smallest 64-bit integer must stay an integer; held as a double it would be a different
  // alternative and the comparison would fail.
  EXPECT_EQ(array.value().first, std::optional<JsonScalar>(int64_t{INT64_MIN}));
  ASSERT_TRUE(array.value().second.has_value());
  // The argument list [[],"x"] begins with a non-string, so the inner array is the stray and the
  // "x" after it is not gathered.
  EXPECT_EQ(array.value().second->stray, std::optional<JsonScalar>(JsonSequence{}));
  EXPECT_TRUE(array.value().second->strings.empty());
  // The object in third place has a member called path, but it lies inside an element of the
  // record and must not be mistaken for the record's own.
  EXPECT_FALSE(array.value().path.has_value());

  Result<InfoDocument, std::string> zero = parse_info_document(R"({"client":{"Install":-0}})");
  ASSERT_TRUE(zero.ok());
  // std::get throws if the value is held as another type, so this line also checks that -0 was
  // read as a double, the integer types having no negative zero.
  const double negative_zero = std::get<double>(zero.value().record);
  EXPECT_EQ(negative_zero, 0.0);
  // Needed besides the comparison above, because -0.0 == 0.0 is true and would not show a lost
  // sign.
  EXPECT_TRUE(std::signbit(negative_zero));
}

// However many argument lists and records a body as large as the cap repeats,
// reading it costs about what one list of that size costs: the room a list
// may take is set aside once, not again for each of them.
TEST(InfoDocument, RepeatedArgumentListsAreReadInLinearTime) {
  constexpr std::size_t kSize = 30 * 1024 * 1024;
  // Stops at the first length that is not below kSize, so the text may run over by less than one
  // unit. Each unit ends with a comma, and the caller must therefore add a last item to keep the
  // JSON well-formed.
  const auto repeat = [](std::string_view unit) {
    std::string text;
    while (text.size() < kSize) text += unit;
    return text;
  };
  // The CPU time of reading the body, and the last of its argument lists.
  const auto read = [](const std::string& body) {
    const std::chrono::nanoseconds before = thread_cpu_time();
    Result<InfoDocument, std::string> document = parse_info_document(body);
    // Taken straight after the parse, so that the checks and the copy below do not count towards
    // the cost.
    const std::chrono::nanoseconds cost = thread_cpu_time() - before;
    EXPECT_TRUE(document.ok() && document.value().args) << (document.ok() ? "no argument list" : document.error());
    // Copied into a std::string because the document is gone once the lambda returns.
    const std::string last =
        document.ok() && document.value().args && !document.value().args->strings.empty()
            ? std::string(document.value().args->strings[document.value().args->strings.size() - 1])
            : "";
    return std::pair(cost, last);
  };
  // The measure of this machine and build: one list of that size.
  const std::chrono::nanoseconds baseline =
      read(R"({"client":{"Install":{"path":"x","args":[)" + repeat(R"("",)") + R"("last"]}}})").first;
  // The first body repeats args within one record, the second repeats whole records in object and
  // array form by turns. The first unit is 37 bytes and holds three lists, so 30 MiB contain about
  // 2.5 million lists; setting aside room for a large list at each of them would show clearly in
  // the time.
  const std::string bodies[] = {
      R"({"client":{"Install":{"path":"x",)" + repeat(R"("args":[],"args":[""],"args":["a",1],)") +
          R"("args":["last"]}}})",
      R"({"client":{)" + repeat(R"("Install":{"args":[""]},"Install":["p",[]],)") +
          R"("Install":{"path":"x","args":["last"]}}})",
  };
  for (const std::string& body : bodies) {
    const auto [cost, last] = read(body);
    // Shows that the body was read to its end and that the final list replaced the earlier ones; a
    // fast but wrong result would fail here.
    EXPECT_EQ(last, "last");
    // The limit is relative so that slow machines and unoptimised builds pass. The added second
    // covers noise when the baseline is small: a baseline of 0.5 s allows 3 s.
    EXPECT_LT(cost, 4 * baseline + std::chrono::seconds(1))
        << std::chrono::duration<double>(cost).count() << " s against one list's "
        << std::chrono::duration<double>(baseline).count() << " s";
  }
}

// A string that a message quotes is cut to a fixed number of characters;
// shorter ones, and numbers however long their text, are quoted whole.
TEST(InfoDocument, LongStringsInMessagesAreCut) {
  // The limit counts characters, not bytes: the Chinese text below has three bytes per character,
  // so it is three times as long as the text of a's and must still be quoted whole.
  const std::size_t limit = kMaxQuotedValueChars;
  const std::string a(limit, 'a');
  std::string chinese;
  for (std::size_t i = 0; i < limit; ++i) chinese += "\xE4\xB8\xAD";
  // The mark is U+2026 in UTF-8. It is expected after the closing quote, so it cannot be mistaken
  // for part of the quoted value.
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::vector<Case> cases = {
      rejects(install('"' + a + '"'), "invalid type: string \"" + a + "\", expected struct ClientInfo"),
      rejects(install('"' + a + "b\""),
              "invalid type: string \"" + a + "\"" + ellipsis + ", expected struct ClientInfo"),
      rejects(install('"' + chinese + "\xE4\xB8\xAD\""),
              "invalid type: string \"" + chinese + "\"" + ellipsis + ", expected struct ClientInfo"),
      // An escape is the one character it stands for, quoted as ever.
      rejects(install('"' + a.substr(1) + "\\n" + std::string(1000000, 'z') + '"'),
              "invalid type: string \"" + a.substr(1) + "\\n\"" + ellipsis + ", expected struct ClientInfo"),
      rejects(install(R"({"path":"x","args":")" + std::string(10000000, 'b') + "\"}"),
              "invalid type: string \"" + std::string(limit, 'b') + "\"" + ellipsis + ", expected a sequence"),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.body));
    check(c);
  }
}

TEST(InfoDocument, DecodingErrorForms) {
  // Only the message is given; line and column are expected to be zero without being set, as the
  // debug form below shows.
  const DecodingError error{"missing field `path`"};
  EXPECT_EQ(error.display(), "missing field `path`");
  EXPECT_EQ(error.debug(), R"(Error("missing field `path`", line: 0, column: 0))");

  const DecodingError quoted{R"(invalid type: string "a\b", expected a sequence)"};
  EXPECT_EQ(quoted.display(), R"(invalid type: string "a\b", expected a sequence)");
  // The debug form puts the message in quotes and escapes it: each inner quote gains a backslash
  // and the single backslash in a\b becomes two. The display form above leaves the same message
  // untouched.
  EXPECT_EQ(quoted.debug(), R"(Error("invalid type: string \"a\\b\", expected a sequence", line: 0, column: 0))");
}

}  // namespace

}  // namespace qv

namespace qv {

namespace {

// A long token that the reader refuses fails the read at once with a short
// message that says where; one that it takes is read as before. Each verdict
// is the reader's own.
TEST(InfoDocument, LongTokensFailAsTheReaderSaysInAShortMessage) {
  const std::string a(100000, 'a');
  const std::string digits(100000, '7');
  struct Long {
    const char* what;
    std::string value;   // the record's path, as JSON text
    const char* reason;  // of the failure, or nullptr when it reads
  };
  const std::vector<Long> cases = {
      {"string ended by a control character", "\"" + a + "\x01\"", "control character U+0001 must be escaped"},
      {"string never closed", "\"" + a, "missing closing quote"},
      {"string with a bad escape", "\"" + a + "\\x\"", "forbidden character after backslash"},
      {"string with a short \\u", "\"" + a + "\\u12\"", "must be followed by 4 hex digits"},
      {"string with a lone high surrogate", "\"" + a + "\\ud800x\"", "must be followed by U+DC00..U+DFFF"},
      {"string with a lone low surrogate", "\"" + a + "\\udc00\"", "must follow U+D800..U+DBFF"},
      {"string with ill-formed UTF-8", "\"" + a + "\xC0\x80\"", "ill-formed UTF-8"},
      {"string with a surrogate in UTF-8", "\"" + a + "\xED\xA0\x80\"", "ill-formed UTF-8"},
      {"integer beyond a double", digits, "number beyond a double's range"},
      {"negative integer beyond a double", "-" + digits, "number beyond a double's range"},
      {"exponent beyond a double", "1e" + digits, "number beyond a double's range"},
      {"fraction without digits", digits + ".", "a digit must follow '.'"},
      {"exponent without digits", "0." + digits + "e", "a digit must follow 'e'"},
      {"exponent sign without digits", "0." + digits + "e-", "a digit must follow '-'"},
      {"string of every escape",
       "\"" + std::string(20000, 'a') +
           "\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00"
           "\xF0\x9F\x98\x80\xE9\x94\x99\"",
       nullptr},
      {"fraction", "0." + digits, nullptr},
      {"tiny number", "0." + std::string(100000, '0') + "1", nullptr},
      {"exponent of leading zeros", "1e" + std::string(100000, '0') + "300", nullptr},
      {"integer as large as a double", "1" + std::string(300, '0') + "." + digits, nullptr},
  };
  for (const Long& c : cases) {
    const std::string body = path_of(c.value);
    const bool reads = nlohmann::json::accept(body);
    ASSERT_EQ(reads, c.reason == nullptr) << c.what;
    Result<InfoDocument, std::string> document = parse_info_document(body);
    if (c.reason == nullptr) {
      EXPECT_TRUE(document.ok()) << c.what << ": " << document.error();
      continue;
    }
    ASSERT_FALSE(document.ok()) << c.what;
    const std::string& message = document.error();
    EXPECT_LE(message.size(), 203u) << c.what;  // 200 characters and "…"
    EXPECT_NE(message.find(c.reason), std::string::npos) << c.what << ": " << message;
    EXPECT_TRUE(message.starts_with("at byte ")) << c.what << ": " << message;
  }
}

// A number whose exponent is beyond what the parser counts is judged by its
// value as any other: zero where too small for a double, refused where too
// large, read where leading zeros make the exponent short.
TEST(InfoDocument, ExponentsBeyondAnIntAreJudgedByTheValue) {
  struct Row {
    std::string number;
    std::optional<double> value;  // nullopt: refused as beyond a double's range
  };
  const std::vector<Row> rows = {
      {"1e-9999999999", 0.0},
      {"-1e-9999999999", -0.0},
      {"0e9999999999", 0.0},
      {"-0e9999999999", -0.0},
      {"0.0000000001e-2147483640", 0.0},
      {"1.25e-2147483647", 0.0},
      {"1e-2147483648", 0.0},
      {"0e2147483648", 0.0},
      {"0.0e+2147483648", 0.0},
      {"123.456E-99999999999", 0.0},
      {"1e-" + std::string(100000, '7'), 0.0},
      {"1e+00000000000002", 100.0},
      {"1e9999999999", std::nullopt},
      {"-1e9999999999", std::nullopt},
      {"0.5e2147483648", std::nullopt},
      {"0.0001E+" + std::string(100000, '7'), std::nullopt},
  };
  for (const Row& row : rows) {
    const std::string label = row.number.substr(0, 30);
    Result<InfoDocument, std::string> document = parse_info_document(path_of(row.number));
    if (!row.value) {
      ASSERT_FALSE(document.ok()) << label;
      EXPECT_EQ(document.error(), "at byte 29: number beyond a double's range") << label;
      continue;
    }
    ASSERT_TRUE(document.ok()) << label << ": " << document.error();
    ASSERT_TRUE(document.value().path.has_value()) << label;
    const double* value = std::get_if<double>(&*document.value().path);
    ASSERT_NE(value, nullptr) << label;
    EXPECT_EQ(*value, *row.value) << label;
    EXPECT_EQ(std::signbit(*value), std::signbit(*row.value)) << label;
  }
}

// Around such numbers the rest of the body reads as before: each value once,
// in its place, whatever the events before it were.
TEST(InfoDocument, HugeExponentsLeaveTheRestOfTheBody) {
  const std::vector<Case> cases = {
      decodes(R"({"a":1e-9999999999,"client":{"Install":{"path":"/x","args":[]}}})", "/x", std::vector<std::string>{}),
      decodes(R"({"a":[0e9999999999,"s\n",{"k\t":-1E-99999999999}],"client":{"Install":)"
              R"({"path":"/p\u00e9","args":["a","b\"",""]}},"b":[1e-9999999999 , 2e-9999999999]})",
              "/p\xC3\xA9", std::vector<std::string>{"a", "b\"", ""}),
      decodes(R"({"client":{"Install":["/y",["1e-9999999999"]],"x":0e9999999999}})", "/y",
              std::vector<std::string>{"1e-9999999999"}),
      unreadable(R"({"a":1e-9999999999,"b":1e9999999999,"client":{"Install":{"path":"/x"}}})"),
      unreadable(R"({"a":1e-9999999999 x})"),
  };
  for (const Case& c : cases) {
    Result<InfoDocument, std::string> document = parse_info_document(c.body);
    if (c.outcome == Outcome::ParseFails) {
      EXPECT_FALSE(document.ok()) << c.body;
      continue;
    }
    ASSERT_TRUE(document.ok()) << c.body << ": " << document.error();
    Result<ClientInfo, DecodingError> info = decode_client_info(document.value());
    ASSERT_TRUE(info.ok()) << c.body;
    EXPECT_EQ(info.value().path, c.text) << c.body;
    EXPECT_EQ(info.value().args, c.args) << c.body;
  }
  EXPECT_TRUE(parse_info_document("[1.25e-2147483647]").ok());
  Result<InfoDocument, std::string> top = parse_info_document("0e9999999999");
  EXPECT_TRUE(top.ok()) << top.error();
}

// Long tokens with one piece drawn at random (with a fixed seed) somewhere
// in them, a piece the reader takes or one that it refuses: the read fails
// exactly when the reader refuses the body.
TEST(InfoDocument, LongTokensAreJudgedAsTheReaderJudgesThem) {
  const std::vector<std::string> string_pieces = {"\\n",
                                                  "\\u00e9",
                                                  "\\ud83d\\ude00",
                                                  "\xC3\xA9",
                                                  "\xF0\x9F\x98\x80",
                                                  "\\\"",
                                                  "\x01",
                                                  "\x1F",
                                                  "\\x",
                                                  "\\u12g4",
                                                  "\\ud800",
                                                  "\\ud800\\u0041",
                                                  "\\udc00",
                                                  "\xC0\x80",
                                                  "\xE0\x80\x80",
                                                  "\xED\xA0\x80",
                                                  "\xF4\x90\x80\x80",
                                                  "\xFF",
                                                  "\"",
                                                  "\\",
                                                  "\"}"};
  const std::vector<std::string> number_pieces = {"",     ".",     ".7",      "e", "e+", "e-7", "E7",
                                                  "e999", "e-999", ".0e-400", "x", "-",  "+",   "e0009"};
  std::mt19937 random(12345);
  int read = 0, refused_early = 0;
  for (int round = 0; round < 400; ++round) {
    const bool number = round % 2 == 1;
    const std::size_t before = 4100 + random() % 3000;
    std::string token;
    if (number) {
      const char* starts[] = {"", "-", "0.", "-0.", "0.000"};
      token = starts[random() % 5] + std::string(before, "07"[random() % 2]);
      if (token.find('.') == std::string::npos && token.find_first_not_of('-') < token.size() &&
          token[token.find_first_not_of('-')] == '0') {
        token.insert(token.find_first_not_of('-'), "1");  // no leading zeros
      }
      token += number_pieces[random() % number_pieces.size()];
    } else {
      token = "\"" + std::string(before, 'a') + string_pieces[random() % string_pieces.size()] +
              std::string(random() % 100, 'a');
      if (random() % 4) token += "\"";
    }
    const std::string body = path_of(token);
    const bool reads = nlohmann::json::accept(body);
    Result<InfoDocument, std::string> document = parse_info_document(body);
    EXPECT_EQ(document.ok(), reads) << round << ": " << (document.ok() ? "" : document.error());
    read += document.ok();
    refused_early += !document.ok() && document.error().starts_with("at byte ");
  }
  // Both verdicts, and long faults that the reader never starts on.
  EXPECT_GT(read, 40);
  EXPECT_GT(refused_early, 100);
}

// The reader's failure is "at byte N: <reason>", short whatever the token,
// and quotes nothing of the body.
TEST(InfoDocument, TheReadersFailureSaysWhereAndWhy) {
  const std::string a(3000, 'a');
  struct Row {
    std::string body;
    const char* detail;
  };
  const std::vector<Row> rows = {
      {"\"" + a + "\x01", "at byte 3001: invalid string: control character U+0001 must be escaped"},
      {"\"a\x01", "at byte 2: invalid string: control character U+0001 must be escaped"},
      {"[" + a, "at byte 1: unexpected character 'a'"},
      {"{\"" + a + "\":tru}", "at byte 3004: invalid literal: true, false or null expected"},
      {"", "at byte 0: the text ends before its value does"},
      {"[1,", "at byte 3: the text ends before its value does"},
      {"\"" + a, "at byte 3001: invalid string: missing closing quote"},
      {"\xEF\xBB\xBF{}", "at byte 0: byte-order mark before the JSON text"},
      {"{} x", "at byte 3: data after the JSON value"},
      {"[1]\0"s, "at byte 3: data after the JSON value"},
      {"[\"a\0\"]"s, "at byte 3: invalid string: control character U+0000 must be escaped"},
      {"[\xE2\x80\xAE]", "at byte 1: unexpected byte 0xE2"},
      {nested_arrays(128), "at byte 127: nesting deeper than 127 arrays and objects"},
      // A letter after a literal, whose last letter is no exponent's 'e'.
      {"{\"client\":truex}", "at byte 14: unexpected character 'x'"},
      {"[falsee]", "at byte 6: unexpected character 'e'"},
      {"[1e]", "at byte 3: invalid number: a digit must follow 'e'"},
      {"[-]", "at byte 2: invalid number: a digit must follow '-'"},
      // A leading surrogate without a trailing one, a trailing one alone.
      {"\"\\uD800\\u0041\"", "at byte 9: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"\"\\uD800\\uD800\"", "at byte 9: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"\"\\uD800\\n\"", "at byte 8: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"\"\\uD800x\"", "at byte 7: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"\"\\uDC00\"", "at byte 7: invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"\"\\uD800\\uDC00\\uDFFF\"", "at byte 19: invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"\"\\uD800\\u00G0\"", "at byte 11: invalid string: '\\u' must be followed by 4 hex digits"},
      {"[1,1e9999999999]", "at byte 3: number beyond a double's range"},
  };
  for (const Row& row : rows) {
    Result<InfoDocument, std::string> document = parse_info_document(row.body);
    ASSERT_FALSE(document.ok()) << printable(row.body);
    EXPECT_EQ(document.error(), row.detail) << printable(row.body);
  }
}

// Bodies as large as the body cap that break only at their end: refused there,
// with the same short detail as a short body (their cost is bench/memory.py's).
TEST(InfoDocument, BodiesAtTheCapAreRefusedWhereTheyBreak) {
  constexpr std::size_t kCap = 32 * 1024 * 1024;
  struct Row {
    std::string body;
    std::string detail;
  };
  const std::vector<Row> rows = {
      {"[1" + std::string(kCap, '\n') + "x", "at byte " + std::to_string(kCap + 2) + ": unexpected character 'x'"},
      {path_of("9." + std::string(kCap, '9') + "e308"), "at byte 29: number beyond a double's range"},
      {path_of("\"" + std::string(kCap, 'a') + "\x01\""),
       "at byte " + std::to_string(kCap + 30) + ": invalid string: control character U+0001 must be escaped"},
  };
  for (const Row& row : rows) {
    Result<InfoDocument, std::string> document = parse_info_document(row.body);
    ASSERT_FALSE(document.ok());
    EXPECT_EQ(document.error(), row.detail);
  }
}

// A complete document followed by a bad token, a long one too, is refused: the
// whole body is read.
TEST(InfoDocument, NothingButWhiteSpaceAfterTheDocument) {
  const std::string document = R"({"client":{"Install":{"path":"a"}}})";
  for (const std::string& after : {"\"" + std::string(4095, 'a'), "\"" + std::string(4094, 'a'), " 1"s,
                                   std::string(4095, '0'), "\x01"s, "\0"s, "}"s}) {
    Result<InfoDocument, std::string> read = parse_info_document(document + after);
    ASSERT_FALSE(read.ok()) << printable(after);
    EXPECT_TRUE(read.error().ends_with(": data after the JSON value")) << read.error();
  }
  EXPECT_TRUE(parse_info_document(document + " \t\r\n").ok());
}

}  // namespace

}  // namespace qv
