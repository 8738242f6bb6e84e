// keyboard_test.cpp -- keys from a pipe, through a real process
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace {

struct KeyRun { std::string out; int status; };

// Runs keyecho with the given bytes on its standard input.
KeyRun run_keyecho(const std::string& args, const std::string& input) {
    // Inside single quotes printf turns the escapes the tests write, such as \n or \177, into real
    // bytes, and 2>&1 brings the service's end-of-input message into out.
    std::string cmd = std::string("printf '") + input + "' | " + KEYECHO_PATH + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    KeyRun r{"", -1};
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Keyboard, EachPipedByteIsOneKey) {
    KeyRun r = run_keyecho("", "a b\\nx");
    // Every byte comes back as its own key, with kbd_hit reporting 1, and the final x (120) ends
    // the loop with status 0.
    EXPECT_EQ(r.out, "1:97\n1:32\n1:98\n1:10\n1:120\n");
    EXPECT_EQ(r.status, 0);
}

TEST(Keyboard, WaitingAtEndOfInputEndsTheProgram) {
    KeyRun r = run_keyecho("", "q");
    // After q the program asks for another key at end of input, so it prints the message and exits
    // with 1 rather than waiting.
    EXPECT_EQ(r.out, "1:113\n\nKeyboard input ended.\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Keyboard, LinesAreEchoedAndBounded) {
    KeyRun r = run_keyecho("line", "hello\\nthis line is far too long\\nab\\177c\\nlast");
    EXPECT_EQ(r.out,
              "hello\n[hello]5\n"
              "this line is fa\n[this line is fa]15\n"
              "ab\b \bc\n[ac]2\n"
              "last[last]4\n");
    EXPECT_EQ(r.status, 0);
}

}  // namespace
