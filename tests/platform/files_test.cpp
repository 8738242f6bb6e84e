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
        for (int r = dos_findfirst(pattern, attrib, &f); r == 0; r = dos_findnext(&f)) names.push_back(f.name);
        return names;
    }
    std::string dir_;
};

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
    EXPECT_FALSE(dos_host_path("SOUNDS\\ENGINE.RAW", tiny, sizeof tiny));
}

TEST_F(DosFiles, WildcardSearchIsSortedAndHonoursAttributes) {
    using V = std::vector<std::string>;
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
    EXPECT_EQ(dos_findfirst("*.none", A_NORMAL, &f), DOSERR_NO_MORE_FILES);
    EXPECT_EQ(dos_findfirst("nodir\\*.*", A_NORMAL, &f), DOSERR_PATH_NOT_FOUND);
    ASSERT_EQ(dos_findfirst("boom.wav", A_NORMAL, &f), 0);
    EXPECT_EQ(f.size, 3u);
    EXPECT_EQ(f.attrib & A_SUBDIR, 0u);
    EXPECT_EQ(dos_getattr("SOUNDS") & A_SUBDIR, static_cast<int>(A_SUBDIR));
    EXPECT_EQ(dos_getattr("missing"), -1);
}

TEST_F(DosFiles, ManySearchesLeftOpenDoNotBreakNewOnes) {
    find_t f;
    for (int i = 0; i < 40; ++i) ASSERT_EQ(dos_findfirst("*.raw", A_NORMAL, &f), 0);
    EXPECT_EQ(search("*.raw", A_NORMAL).size(), 2u);
}

TEST_F(DosFiles, RenameRefusesAnExistingTarget) {
    EXPECT_NE(dos_rename("BOOM.WAV", "bike.sfx"), 0);
    EXPECT_EQ(dos_rename("BOOM.WAV", "BOOM.BAK"), 0);
    EXPECT_EQ(access("BOOM.BAK", F_OK), 0);
    EXPECT_NE(access("boom.wav", F_OK), 0);
    EXPECT_EQ(dos_rename("missing", "other"), DOSERR_FILE_NOT_FOUND);
    EXPECT_EQ(dos_remove("boom.bak"), 0);
    EXPECT_EQ(dos_remove("boom.bak"), DOSERR_FILE_NOT_FOUND);
}

TEST_F(DosFiles, OpenReadSeekAndLength) {
    FILE* f = dos_fopen("SOUNDS\\ENGINE.RAW", "rb");
    ASSERT_NE(f, nullptr);
    std::fgetc(f);
    EXPECT_EQ(dos_filelength(f), 5);
    EXPECT_EQ(std::ftell(f), 1);
    std::fclose(f);
    EXPECT_EQ(dos_fopen("sounds", "rb"), nullptr);  // a directory is no file

    int h;
    ASSERT_EQ(dos_open("bike.sfx", &h), 0);
    char buf[8];
    unsigned got = 0;
    EXPECT_EQ(dos_read(h, buf, sizeof buf, &got), 0);
    EXPECT_EQ(got, 3u);
    long pos = -1;
    EXPECT_EQ(dos_seek(h, 1, SEEK_SET, &pos), 0);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(dos_close(h), 0);
    EXPECT_EQ(dos_open("nothing.pvs", &h), DOSERR_FILE_NOT_FOUND);
    EXPECT_EQ(h, -1);
}

}  // namespace
