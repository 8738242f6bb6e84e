// command_test.cpp -- the switch parser: matching rules, keywords, answers and reports
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tavrix/command.h"

namespace {

// One row of the table: the description and argument given to match_switch, the code expected
// back, and the captured value to compare when that code is 0.
struct match_case {
    const char* description;
    const char* argument;
    // 0 is a match; the other codes these rows expect are 23 for an argument that does not fit, 24
    // for a bad number, 101 for an unknown keyword and 102 for a default that is not a number.
    int code;
    int32_t number;       // checked when code is 0 and text is null
    const char* text;     // checked when not null
};

TEST(MatchSwitch, RulesAndValues) {
    // Literal text is case-sensitive, so "-B" and "-TYPE:1" fail, while keyword names are not; a
    // number ends at the first non-digit, so "-type:2xyz" still captures 2.
    const match_case cases[] = {
        {"b", "-b", 0, 0, nullptr},
        {"b", "/b", 0, 0, nullptr},
        {"b", "-bx", 23, 0, nullptr},
        {"b", "-B", 23, 0, nullptr},
        {"help", "-h", 23, 0, nullptr},
        {"h", "-help", 23, 0, nullptr},
        {"type:<integer>", "-type:2", 0, 2, nullptr},
        {"type:<integer>", "-type:2xyz", 0, 2, nullptr},
        {"type:<integer>", "-type:", 24, 0, nullptr},
        {"type:<integer>", "-type:x1", 24, 0, nullptr},
        {"type:<integer>", "-TYPE:1", 23, 0, nullptr},
        {"vol:<integer>", "-vol:-5", 0, -5, nullptr},
        {"pan:<integer>", "-pan:65535", 0, 65535, nullptr},
        {"v<INTEGER>", "-v12", 0, 12, nullptr},  // keyword names ignore case
        // A leading "-" is not passed over, so literals after the number do not match.
        {"v<integer>x", "-v-5x", 23, 0, nullptr},
        {"v<integer>x", "-v5x", 0, 5, nullptr},
        {"vol:<default>[100]<integer>", "-vol:", 0, 100, nullptr},
        {"vol:<default>[100]<integer>", "-vol:7", 0, 7, nullptr},
        {"vol:<default>[x1]<integer>", "-vol:", 102, 0, nullptr},
        {"vol:<optional><integer>", "-vol:", 0, 0, nullptr},
        {"size:<number>", "-size:3", 101, 0, nullptr},
        {"size:<number>", "-vol:3", 23, 0, nullptr},
        {"file:<filename>", "-file:abc", 0, 0, nullptr},  // no handler: nothing captured
        {"name:<line>", "-name:Big_Bang", 0, 0, "Big_Bang"},
        {"name:<line>", "-name:", 0, 0, ""},
        {"name:<line>", "/name:a b", 0, 0, "a b"},
    };
    for (const match_case& c : cases) {
        SCOPED_TRACE(std::string(c.description) + " vs " + c.argument);
        // ASSERT_EQ returns from the whole test, so the first wrong code ends the loop;
        // SCOPED_TRACE above names the row.
        ASSERT_EQ(match_switch(c.description, c.argument), c.code);
        if (c.code != 0) continue;
        if (c.text) {
            // Slot 0 holds the value captured by the last match; kind 2 marks text, kind 1 a
            // number.
            EXPECT_STREQ(switch_value(0).text, c.text);
            EXPECT_EQ(switch_value(0).kind, 2);
        } else if (std::string(c.description).find("<integer>") != std::string::npos &&
                   std::string(c.description).find("<optional>") == std::string::npos) {
            // Rows whose description has <optional>, or has no "<integer>" text, capture nothing
            // checked here, so only plain integer rows compare the number.
            EXPECT_EQ(switch_value(0).number, c.number);
            EXPECT_EQ(switch_value(0).kind, 1);
        }
    }
}

TEST(MatchSwitch, LineValueIsCutToTheSlot) {
    std::string arg = "-name:" + std::string(400, 'q');
    // The value is 400 characters long; the slot keeps VALUE_TEXT_SIZE - 1 of them.
    ASSERT_EQ(match_switch("name:<line>", arg.c_str()), 0);
    EXPECT_EQ(std::string(switch_value(0).text), std::string(VALUE_TEXT_SIZE - 1, 'q'));
}

TEST(ParseKeyword, CodeTable) {
    // Names ignore case, a missing closing '>' still counts, <label> and <range> both give 19, and
    // unknown, empty or overlong names give 0.
    const std::pair<const char*, int> keywords[] = {
        {"<integer>", 1}, {"<string>", 2},  {"<character>", 3}, {"<filename>", 4},
        {"<path>", 5},    {"<drive>", 6},   {"<optional>", 7},  {"<default>", 8},
        {"<select>", 9},  {"<variable>", 10}, {"<source>", 11}, {"<destination>", 12},
        {"<ucase>", 13},  {"<lcase>", 14},  {"<trim>", 15},     {"<exist>", 16},
        {"<delete>", 17}, {"<make>", 18},   {"<label>", 19},    {"<range>", 19},
        {"<line>", 21},   {"<LINE>", 21},   {"<Integer>", 1},   {"<number>", 0},
        {"<>", 0},        {"<integer", 1},  {"<averyveryverylongkeyword>", 0},
    };
    for (const auto& [text, code] : keywords) EXPECT_EQ(parse_keyword(text), code) << text;
}

// Stores an argument table like main's argv.
void set_arguments(std::vector<const char*> args) {
    // Index 0 is the program name, as in argv, so the first real argument is ARG(1) in reports;
    // args is a copy, so the caller's vector is unchanged.
    args.insert(args.begin(), "tavrix");
    store_arguments(static_cast<int>(args.size()), const_cast<char**>(args.data()));
}

TEST(SwitchPresent, FirstDecidingArgumentWins) {
    // "boom" has no switch character and is passed over; "-vol:5" decides, so the later "-vol:7"
    // is never used.
    set_arguments({"boom", "-vol:5", "-vol:7"});
    EXPECT_EQ(switch_present("vol:<integer>"), 1);
    EXPECT_EQ(switch_value(0).number, 5);

    // A bad value in the first matching argument also decides: the answer is 2, and the report
    // naming ARG(1) goes to standard output.
    set_arguments({"-vol:x", "-vol:7"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(switch_present("vol:<integer>"), 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "ERROR(24): Expecting a numerical value.\nARG(1): -vol:x\n"
                   "HELP: Check the number contains only digits 0-9.\n");

    set_arguments({"boom", "b", "rle"});  // no switch characters
    EXPECT_EQ(switch_present("b"), 0);
    EXPECT_EQ(switch_present("rle"), 0);

    // "-raw" is a switch but does not fit "b", so the search goes on to "/b".
    set_arguments({"-raw", "/b"});
    EXPECT_EQ(switch_present("b"), 1);
    EXPECT_EQ(switch_present("wav"), 0);
}

TEST(SwitchPresent, ArgumentsPastTheTableAreIgnored) {
    // Nineteen fillers, after the program name inserted at index 0, take indexes 1 to 19.
    std::vector<const char*> args(19, "x");
    args.push_back("-rle");  // index 20, the last stored
    args.push_back("-b");    // index 21, not stored
    set_arguments(args);
    EXPECT_EQ(argument_count(), MAX_ARGUMENTS);
    EXPECT_EQ(switch_present("rle"), 1);
    EXPECT_EQ(switch_present("b"), 0);
    // An index past the stored table gives an empty string.
    EXPECT_STREQ(argument(21), "");
}

TEST(SwitchPresent, ProgrammingErrorGetsFramedReport) {
    set_arguments({"boom", "-vol:3", "-size:3"});
    testing::internal::CaptureStdout();
    // "-vol:3" does not fit "size" and is passed over; "<number>" is an unknown keyword (code
    // 101), reported in the framed form, which ends without a line feed.
    EXPECT_EQ(switch_present("size:<number>"), 2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "*****************************\n* ! CRITICAL SYSTEM E_ERROR ! *\n"
              "*****************************\nThis is not a user error, but a programming error. "
              "Incorrect use of COMMAND.\n\nSYSTEM(101): Unknown argument command.\nARG(3): -size:3\n"
              "HELP: All <commands> must be legal, or set CL_SYSTEM to FALSE.\n\nThis must be "
              "resolved.\nFor a quick bug-fix set the CL_SYSTEM define to FALSE, this will cause "
              "this\nswitch to be ignored when used.");
}

// Every code of the table, codes outside it (up to 100 and above), the labels and the
// current argument cut to 99 characters, against a checked-in listing. Each report is
// followed by "<end>", so a missing or extra line feed shows. Set TAVRIX_UPDATE_GOLDEN=1
// to rewrite the listing after a deliberate change, then review it with git diff.
TEST(SwitchMessage, ReportsMatchGolden) {
    std::string long_arg = "-" + std::string(150, 'z');
    // A 150-character argument, so the reports show it cut to 99 characters.
    set_arguments({long_arg.c_str()});
    EXPECT_EQ(switch_present("b"), 0);  // records the argument as the current one
    const int codes[] = {0, 1, 2, 9, 10, 11, 12, 13, 14, 15, 16, 17, 20, 21, 22, 23, 24, 25, 50, 100, 101, 102, 103};
    std::string listing;
    for (int code : codes)
        listing += "--- switch_message(" + std::to_string(code) + ")\n" + switch_message(code) + "<end>\n";

    const std::string golden = std::string(TAVRIX_GOLDEN_DIR) + "/switch_messages.txt";
    // With the variable set, the listing is written first and then read back, so that run always
    // passes; only normal runs really compare.
    if (std::getenv("TAVRIX_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << listing;
    std::ifstream in(golden, std::ios::binary);
    // A missing listing fails here instead of being compared with an empty string.
    ASSERT_TRUE(in) << golden;
    std::string expected((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(listing, expected);
}

}  // namespace
