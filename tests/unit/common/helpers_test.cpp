/*
 * Checks the shared helper functions for stripping comments, lowering case, splitting text,
 * testing JSON field types, recognising ASCII, and reading or waiting on the clock. The text
 * helpers are fed tables of input and expected output that pin down their edge cases. The last
 * test needs a second thread, because it interrupts a running wait with a signal.
 */
#include "helpers.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

struct CommentCase {
    const char* name;
    // A std::string rather than a C string, so that a case can contain a zero byte.
    std::string input;
    std::string expected;
};

void PrintTo(const CommentCase& c, std::ostream* os) {
    *os << c.name;
}

class RemoveCommentsTest : public ::testing::TestWithParam<CommentCase> {};

TEST_P(RemoveCommentsTest, StripsComments) {
    EXPECT_EQ(removeComments(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveCommentsTest,
    ::testing::Values(
        CommentCase{"plain", "{\"a\": 1}\n", "{\"a\": 1}\n"}, CommentCase{"empty", "", ""},
        // The line feed after a line comment goes with it; a blank before a block stays.
        CommentCase{"line_comment_eats_line_feed", "a // one\nb /* two */c\n", "a b c\n"},
        CommentCase{"block_over_lines", "a/* x\ny\n*/b", "ab"},
        CommentCase{"unclosed_block", "{\"a\":1} /* never closed\n\"b\":2}", "{\"a\":1} "},
        CommentCase{"line_comment_at_end_without_line_feed", "{}\n// last", "{}\n"},
        CommentCase{"slash_star_slash_opens_block", "a/*/b*/c", "ac"},
        CommentCase{"close_outside_comment_is_copied", "a*/b", "a*/b"},
        CommentCase{"lone_slash_and_star", "a/b*c/", "a/b*c/"},
        CommentCase{"star_star_slash_closes", "a/***/b", "ab"},
        CommentCase{"line_marker_inside_block", "a/* // */b\n", "ab\n"},
        CommentCase{"block_marker_inside_line", "a// /*\nb*/", "ab*/"},
        // Strings are not understood: "tcp://x" loses everything after "tcp:".
        CommentCase{"marker_inside_string", "{\"url\": \"tcp://x\",\n\"b\": 1}",
                    "{\"url\": \"tcp:\"b\": 1}"},
        CommentCase{"crlf_line_comment", "a // c\r\nb", "a b"},
        CommentCase{"zero_byte_kept", std::string("a\0b//c\nd", 8), std::string("a\0bd", 4)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StrToLowerTest, LowersAsciiOnly) {
    EXPECT_EQ(str_tolower("MiXeD 09_Z"), "mixed 09_z");
    EXPECT_EQ(str_tolower(""), "");
    // The first two bytes are one non-ASCII letter in UTF-8. Changing bytes above 127 one at a
    // time would damage such text.
    EXPECT_EQ(str_tolower("\xC3\x84Q\xFF"), "\xC3\x84q\xFF");
}

struct SplitCase {
    std::string text;
    char delimiter;
    std::vector<std::string> expected;
};

TEST(SplitTest, ByDelimiter) {
    // A delimiter ends a field and does not open another one after it: "a,," gives "a" and an
    // empty field, not three. Empty text gives no fields at all, while a lone "," gives one empty
    // field.
    const SplitCase cases[] = {
        {"a,,b,", ',', {"a", "", "b"}},
        {"", ',', {}},
        {"abc", ',', {"abc"}},
        {",", ',', {""}},
        {",a", ',', {"", "a"}},
        {"a,,", ',', {"a", ""}},
        {"1\t2\t\t3", '\t', {"1", "2", "", "3"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(split_string_by_delimeter(c.text, c.delimiter), c.expected) << c.text;
    }
}

TEST(SplitTest, ByNewlineKeepsCarriageReturns) {
    EXPECT_EQ(split_string_by_newline(""), std::vector<std::string>{});
    EXPECT_EQ(split_string_by_newline("QGC WPL 110\r\n0\t1\r\n"),
              (std::vector<std::string>{"QGC WPL 110\r", "0\t1\r"}));
    EXPECT_EQ(split_string_by_newline("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
}

struct FieldCase {
    const char* document;
    const char* key;
    Json::value_t type;
    bool expected;
};

TEST(ValidateFieldTest, ExactJsonTypes) {
    using T = Json::value_t;
    // The JSON parser stores 5 as unsigned, -1 as a signed integer, and 5.0 or 1e3 as float. The
    // match is exact, so a field holding 5 fails a check for number_integer. A missing key or a
    // document that is not an object gives false.
    const FieldCase cases[] = {
        {R"({"k": 5})", "k", T::number_unsigned, true},
        {R"({"k": 5})", "k", T::number_integer, false},
        {R"({"k": -1})", "k", T::number_integer, true},
        {R"({"k": -1})", "k", T::number_unsigned, false},
        {R"({"k": 5.0})", "k", T::number_float, true},
        {R"({"k": 5.0})", "k", T::number_unsigned, false},
        {R"({"k": 5})", "k", T::number_float, false},
        {R"({"k": 1e3})", "k", T::number_float, true},
        {R"({"k": "7"})", "k", T::string, true},
        {R"({"k": 7})", "k", T::string, false},
        {R"({"k": true})", "k", T::boolean, true},
        {R"({"k": null})", "k", T::null, true},
        {R"({"k": {}})", "k", T::object, true},
        {R"({"k": []})", "k", T::array, true},
        {R"({"other": "x"})", "k", T::string, false},
        {R"(["k"])", "k", T::string, false},
        {R"("k")", "k", T::string, false},
        {"null", "k", T::null, false},
    };
    for (const FieldCase& c : cases) {
        EXPECT_EQ(validateField(Json::parse(c.document), c.key, c.type), c.expected)
            << c.document << " as type " << static_cast<int>(c.type);
    }
}

TEST(IsAsciiTest, HighBytesWithinLengthOnly) {
    EXPECT_TRUE(is_ascii("", 0));
    // 0x7F is the highest ASCII value, and 0x80 below is the first one refused. The same bytes
    // pass with length 2, because the third is not looked at.
    EXPECT_TRUE(is_ascii("\x01\x7F plain", 8));
    EXPECT_FALSE(is_ascii("ab\x80", 3));
    EXPECT_TRUE(is_ascii("ab\x80", 2));
    EXPECT_FALSE(is_ascii("\xFF", 1));
}

TEST(TimeTest, MicrosecondsOfTheWallClock) {
    const auto system_us = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    const uint64_t ours = get_time_usec();
    // Converted to signed first, as an unsigned difference would wrap to a huge number if the
    // helper's time were the smaller one.
    EXPECT_LT(std::llabs(static_cast<long long>(ours) - static_cast<long long>(system_us)),
              1000000LL);
}

TEST(TimeTest, WaitSleepsTheInterval) {
    const uint64_t before = get_time_usec();
    // The arguments are seconds and nanoseconds: 20000000 ns are 20 ms, or the 20000 microseconds
    // checked below.
    EXPECT_EQ(wait_time_nsec(0, 20000000), 0);
    EXPECT_GE(get_time_usec() - before, 20000u);
}

// Does nothing, but has to be installed: the default action of SIGUSR1 would end the process.
void ignoreSignal(int) {}

TEST(TimeTest, WaitCutShortBySignalReturnsMinusOne) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: the sleep is interrupted
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    const pthread_t sleeper = pthread_self();
    // Signals until the wait has ended: on a loaded machine the first one may come before the
    // sleep has begun.
    std::atomic<bool> woken{false};
    std::thread waker([sleeper, &woken] {
        while (!woken) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Aimed at the waiting thread, since a signal sent to the whole process could be
            // handled by another one and leave the sleep undisturbed.
            pthread_kill(sleeper, SIGUSR1);
        }
    });
    const uint64_t before = get_time_usec();
    EXPECT_EQ(wait_time_nsec(10, 0), -1);
    // The full wait would take 10 seconds, so less than 9 shows that it was cut short.
    EXPECT_LT(get_time_usec() - before, 9000000u);
    // Set before the join, or the waker would go on sending signals and the join would not return.
    // The old signal action comes back after the join, because a late SIGUSR1 could otherwise meet
    // the default action.
    woken = true;
    waker.join();
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
