// files_test.cpp -- DOS names, directory search and file calls against a real folder
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"

namespace {

class DosFiles : public ::testing::Test {
protected:
    // Each test gets a fresh temporary folder as its working directory. It holds 3-byte files of
    // mixed case, a dot file, and a Sounds folder with a 5-byte file.
    void SetUp() override {
        char tmpl[] = "/tmp/dosfilesXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        for (const char* f : {"boom.wav", "Bike.SFX", "README", "a.b.c", ".hidden", "x1.raw", "x22.raw"})
            touch(f, 3);
        mkdir("Sounds", 0755);
        touch("Sounds/Engine.Raw", 5);
    }
    void TearDown() override {
        // The folder is left before it is deleted.
        chdir("/");
        std::string cmd = "rm -rf " + dir_;
        std::system(cmd.c_str());
    }
    static void touch(const char* name, int bytes) {
        FILE* f = std::fopen(name, "wb");
        for (int i = 0; i < bytes; ++i) std::fputc('z', f);
        std::fclose(f);
    }
    static std::vector<std::string> search(const char* pattern, unsigned attrib) {
        std::vector<std::string> names;
        find_t f;
        // Names are collected from findfirst and then findnext until either returns nonzero.
        for (int r = dos_findfirst(pattern, attrib, &f); r == 0; r = dos_findnext(&f)) names.push_back(f.name);
        return names;
    }
    std::string dir_;
};

// Each path part is matched against the disk without regard to case and takes the disk's spelling.
// A missing part is kept as given, a drive prefix is dropped, and backslashes become slashes.
TEST_F(DosFiles, NamesResolveCaseInsensitivelyPartByPart) {
    struct Row { const char* dos; const char* host; } rows[] = {
        {"BOOM.WAV", "boom.wav"},
        {"bike.sfx", "Bike.SFX"},
        {"SOUNDS\\ENGINE.RAW", "Sounds/Engine.Raw"},
        {"C:sounds\\engine.raw", "Sounds/Engine.Raw"},
        {"NEW.SFX", "NEW.SFX"},                 // not on disk: kept as given
        {"sounds\\NEW.SFX", "Sounds/NEW.SFX"},
        {".\\boom.WAV", "./boom.wav"},
    };
    for (const Row& r : rows) {
        char host[256];
        ASSERT_TRUE(dos_host_path(r.dos, host, sizeof host));
        EXPECT_STREQ(host, r.host) << r.dos;
    }
    char tiny[4];
    // A four-byte buffer cannot hold the result, so the call fails.
    EXPECT_FALSE(dos_host_path("SOUNDS\\ENGINE.RAW", tiny, sizeof tiny));
}

TEST_F(DosFiles, WildcardSearchIsSortedAndHonoursAttributes) {
    using V = std::vector<std::string>;
    // Results are sorted without regard to case. Dot files appear only with A_HIDDEN and folders
    // only with A_SUBDIR. "?" matches exactly one character, so x22.raw misses "x?.raw", and
    // "README.*" matches a name without an extension.
    struct Row { const char* pattern; unsigned attrib; V expect; } rows[] = {
        {"*.*", A_NORMAL, V{"a.b.c", "Bike.SFX", "boom.wav", "README", "x1.raw", "x22.raw"}},
        {"*.*", A_HIDDEN | A_SYSTEM | A_SUBDIR, V{".hidden", "a.b.c", "Bike.SFX", "boom.wav", "README", "Sounds", "x1.raw", "x22.raw"}},
        {"*.SFX", A_NORMAL, V{"Bike.SFX"}},
        {"x?.raw", A_NORMAL, V{"x1.raw"}},
        {"README.*", A_NORMAL, V{"README"}},
        {"sounds\\*.raw", A_NORMAL, V{"Engine.Raw"}},
        {"*.pvs", A_NORMAL, V{}},
    };
    for (const Row& r : rows) EXPECT_EQ(search(r.pattern, r.attrib), r.expect) << r.pattern;

    find_t f;
    // No match gives DOSERR_NO_MORE_FILES, and a missing folder in the pattern gives
    // DOSERR_PATH_NOT_FOUND.
    EXPECT_EQ(dos_findfirst("*.none", A_NORMAL, &f), DOSERR_NO_MORE_FILES);
    EXPECT_EQ(dos_findfirst("nodir\\*.*", A_NORMAL, &f), DOSERR_PATH_NOT_FOUND);
    ASSERT_EQ(dos_findfirst("boom.wav", A_NORMAL, &f), 0);
    EXPECT_EQ(f.size, 3u);
    EXPECT_EQ(f.attrib & A_SUBDIR, 0u);
    EXPECT_EQ(dos_getattr("SOUNDS") & A_SUBDIR, static_cast<int>(A_SUBDIR));
    EXPECT_EQ(dos_getattr("missing"), -1);
}

// Many stars against a long name that almost matches: the search must answer at once
// (a matcher that tries every split of the name never ends).
TEST_F(DosFiles, ManyStarsAgainstALongNameStillAnswer) {
    // A 200-character name with the .sfx extension gives the star patterns below plenty of splits
    // to try.
    const std::string long_name(200, 'x');
    touch((long_name + ".sfx").c_str(), 1);
    using V = std::vector<std::string>;
    struct Row { const char* pattern; V expect; } rows[] = {
        {"*x*x*x*x*x*x*x*x*x*z", V{}},
        {"*x*x*x*x*x*x*x*x*x*.SFX", V{long_name + ".sfx"}},
        {"*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?.s?x", V{long_name + ".sfx"}},
        {"x*1*.raw", V{"x1.raw"}},
        {"*.*.*", V{"a.b.c"}},
        {"**b**", V{"a.b.c", "Bike.SFX", "boom.wav"}},
    };
    // "**b**" also matches Bike.SFX, so the match ignores case. "*.*.*" matches only the name with
    // two dots.
    for (const Row& r : rows) EXPECT_EQ(search(r.pattern, A_NORMAL), r.expect) << r.pattern;
}

TEST_F(DosFiles, ManySearchesLeftOpenDoNotBreakNewOnes) {
    find_t f;
    // Forty searches are started and never finished, yet a new search still finds both raw files.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(dos_findfirst("*.raw", A_NORMAL, &f), 0);
    EXPECT_EQ(search("*.raw", A_NORMAL).size(), 2u);
}

TEST_F(DosFiles, RenameRefusesAnExistingTarget) {
    // The target matches Bike.SFX without regard to case, so it counts as existing and the rename
    // is refused.
    EXPECT_NE(dos_rename("BOOM.WAV", "bike.sfx"), 0);
    EXPECT_EQ(dos_rename("BOOM.WAV", "BOOM.BAK"), 0);
    EXPECT_EQ(access("BOOM.BAK", F_OK), 0);
    EXPECT_NE(access("boom.wav", F_OK), 0);
    EXPECT_EQ(dos_rename("missing", "other"), DOSERR_FILE_NOT_FOUND);
    EXPECT_EQ(dos_remove("boom.bak"), 0);
    // A second removal finds nothing and reports DOSERR_FILE_NOT_FOUND.
    EXPECT_EQ(dos_remove("boom.bak"), DOSERR_FILE_NOT_FOUND);
}

// An output stands under its name only once it is complete: until then it is a hidden
// file in the same folder, and a discarded or failed one leaves nothing behind.
TEST_F(DosFiles, OutputsAppearOnlyWhenPutInPlace) {
    // Unusual permissions are set so the test can check that the replaced file keeps them.
    chmod("Sounds/Engine.Raw", 0640);
    dos_output out;
    ASSERT_EQ(dos_output_open("SOUNDS\\ENGINE.RAW", nullptr, &out), 0);
    ASSERT_NE(out.file, nullptr);
    std::fputs("new engine", out.file);
    std::fseek(out.file, 0, SEEK_SET);
    // Seeking back and overwriting turns "new engine" into "New engine", so the output supports
    // random access.
    std::fputc('N', out.file);
    EXPECT_EQ(search("sounds\\*.*", A_NORMAL), std::vector<std::string>{"Engine.Raw"});
    std::vector<std::string> hidden = search("sounds\\*.*", A_HIDDEN);
    ASSERT_EQ(hidden.size(), 2u);
    // The temporary file is hidden and named with a dot, the target name and a dot before a
    // suffix, so it sorts first.
    EXPECT_EQ(hidden[0].rfind(".Engine.Raw.", 0), 0u) << hidden[0];
    EXPECT_EQ(dos_output_close(&out), 0);
    FILE* old = std::fopen("Sounds/Engine.Raw", "rb");
    // Closing alone does not replace the target. Only commit does.
    EXPECT_EQ(std::fgetc(old), 'z');  // still the earlier version
    std::fclose(old);
    EXPECT_EQ(dos_output_commit(&out), 0);
    FILE* f = std::fopen("Sounds/Engine.Raw", "rb");
    char text[32] = {};
    ASSERT_EQ(std::fread(text, 1, sizeof text - 1, f), 10u);
    std::fclose(f);
    EXPECT_STREQ(text, "New engine");
    struct stat st;
    ASSERT_EQ(stat("Sounds/Engine.Raw", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // a replaced file keeps its permissions
    // After commit only Engine.Raw remains, so the temporary file has been moved in place.
    EXPECT_EQ(search("sounds\\*.*", A_HIDDEN).size(), 1u);

    // Discarded: the target is untouched and the temporary file gone.
    ASSERT_EQ(dos_output_open("BOOM.WAV", nullptr, &out), 0);
    std::fputs("partial", out.file);
    dos_output_discard(&out);
    EXPECT_EQ(search("boom.*", A_HIDDEN), std::vector<std::string>{"boom.wav"});
    // A folder where the output should go: refused at once, or when it appears later.
    EXPECT_NE(dos_output_open("SOUNDS", nullptr, &out), 0);
    // The second argument names the temporary file. The folder created afterwards at the target
    // makes commit fail, and the temporary file is removed while the folder stays.
    ASSERT_EQ(dos_output_open("LATE", "LATE.TMP", &out), 0);
    mkdir("LATE", 0755);
    EXPECT_EQ(dos_output_close(&out), 0);
    EXPECT_NE(dos_output_commit(&out), 0);
    EXPECT_EQ(access("LATE.TMP", F_OK), -1);
    EXPECT_EQ(dos_getattr("LATE") & A_SUBDIR, static_cast<int>(A_SUBDIR));
}

TEST_F(DosFiles, OpenReadSeekAndLength) {
    FILE* f = dos_fopen("SOUNDS\\ENGINE.RAW", "rb");
    ASSERT_NE(f, nullptr);
    std::fgetc(f);
    // Measuring the length leaves the file position where it was, at 1.
    EXPECT_EQ(dos_filelength(f), 5);
    EXPECT_EQ(std::ftell(f), 1);
    std::fclose(f);
    EXPECT_EQ(dos_fopen("sounds", "rb"), nullptr);  // a directory is no file

    int h;
    ASSERT_EQ(dos_open("bike.sfx", &h), 0);
    char buf[8];
    unsigned got = 0;
    // Asking for eight bytes returns the three that exist with success.
    EXPECT_EQ(dos_read(h, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 3u);
    long pos = -1;
    EXPECT_EQ(dos_seek(h, 1, SEEK_SET, &pos), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(dos_open("nothing.pvs", &h), DOSERR_FILE_NOT_FOUND);
    // A failed open also sets the handle to -1.
    EXPECT_EQ(h, -1);
}

}  // namespace
