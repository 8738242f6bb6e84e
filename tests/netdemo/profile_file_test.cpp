// profile_file_test.cpp -- profiles on disk: untouched when only read, written back exactly, failures reported
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "file_bytes.h"
#include "netdemo/profile.h"
#include "netdemo/vdata.h"
#include "netdemo/vinit.h"

namespace {

// Each test gets a fresh temporary folder and the path vanrel.ini inside it; the file itself is
// written by each test.
class ProfileFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/profilefileXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/vanrel.ini";
    }
    void TearDown() override {
        // Leaves the folder before removing it, because TheSampleProfileLoadsEverySetting changes
        // into it. Without this, later tests would run in a deleted current folder.
        if (chdir("/") != 0) ADD_FAILURE();
        std::system(("rm -rf " + dir_).c_str());
    }
    // Answers the output of ls -A, one name per line. The tests compare it to show that no
    // temporary or extra file was left beside the profile.
    std::string folder_listing() const {
        std::string out;
        FILE* p = popen(("ls -A " + dir_).c_str(), "r");
        for (int c; p && (c = std::fgetc(p)) != EOF;) out += static_cast<char>(c);
        if (p) pclose(p);
        return out;
    }
    std::string dir_, file_;
};

// Uses CR LF line endings, like every profile in these tests.
const char* const kText = "[SYSTEM]\r\nNETInfo = Yes\r\n[NETWORK]\r\nSocket = 0x4545\r\nNodes = 2\r\n";

TEST_F(ProfileFile, OnlyReadLeavesTheFileAsItWasModificationTimeIncluded) {
    write_file(file_, kText);
    // Sets an old modification time. Any rewrite on close would replace it with the current time,
    // which the stat check below would catch.
    timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};  // 2001
    ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), old_times, 0), 0);
    _INI_INSTANCE ini;
    ASSERT_EQ(kroINIOpen(&ini, file_.c_str()), 1);
    WORD w = 0;
    char text[16];
    EXPECT_EQ(kroINILocateSection(&ini, "NETWORK"), 1);
    EXPECT_EQ(kroINIGetItemDecimal(&ini, "Nodes", &w), 1);
    EXPECT_EQ(kroINIGetItemString(&ini, "Socket", text, sizeof text), 1);
    // Adding a section that already exists is refused with 0, so the profile is not marked changed
    // and close has nothing to write.
    EXPECT_EQ(kroINIAddSection(&ini, "NETWORK"), 0);  // refused: no change
    EXPECT_EQ(kroINIClose(&ini), 1);
    struct stat st;
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(read_file(file_), kText);
    EXPECT_EQ(folder_listing(), "vanrel.ini\n");
}

// Edits through a symbolic link and checks three things: the target file gets the new text, the
// link stays a link, and the target keeps its 0640 permissions.
TEST_F(ProfileFile, AnEditedProfileIsWrittenBackExactly) {
    write_file(file_, kText);
    ASSERT_EQ(chmod(file_.c_str(), 0640), 0);
    const std::string link = dir_ + "/link.ini";
    ASSERT_EQ(symlink("vanrel.ini", link.c_str()), 0);
    _INI_INSTANCE ini;
    ASSERT_EQ(kroINIOpen(&ini, link.c_str()), 1);
    ASSERT_EQ(kroINILocateSection(&ini, "NETWORK"), 1);
    // Width 0 replaces the existing Nodes value in place. Port is a new item, so it is inserted at
    // the top of the section with its name padded to 10 characters and its value written in hex.
    ASSERT_EQ(kroINIAddItemDecimal(&ini, "Nodes", 4, 0, 10), 1);
    ASSERT_EQ(kroINIAddItemDecimal(&ini, "Port", 0x220, 10, 16), 1);
    ASSERT_EQ(kroINIDeleteItem(&ini, "Socket"), 1);
    // WriteQuery searches only the current section, and NETInfo lies in SYSTEM, not NETWORK.
    ASSERT_EQ(kroINIWriteQuery(&ini, "NETInfo", 0), 0);  // not in this section
    ASSERT_EQ(kroINILocateSection(&ini, "SYSTEM"), 1);
    ASSERT_EQ(kroINIWriteQuery(&ini, "NETInfo", 0), 1);
    EXPECT_EQ(kroINIClose(&ini), 1);
    EXPECT_EQ(read_file(file_), "[SYSTEM]\r\nNETInfo = No\r\n[NETWORK]\r\nPort      = 0x220\r\nNodes = 4\r\n");
    // The link still leads to the file, which kept its permissions; no temporary file is left.
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(folder_listing(), "link.ini\nvanrel.ini\n");
}

TEST_F(ProfileFile, AFailedWriteBackIsReportedAndLeavesTheOldFile) {
    // The folder is gone by the time the profile is closed.
    write_file(file_, kText);
    _INI_INSTANCE ini;
    ASSERT_EQ(kroINIOpen(&ini, file_.c_str()), 1);
    ASSERT_EQ(kroINIAddSection(&ini, "MORE"), 1);
    // The folder is removed while the profile is still open. Close must answer 0 and still release
    // the image.
    std::system(("rm -rf " + dir_).c_str());
    EXPECT_EQ(kroINIClose(&ini), 0);
    EXPECT_EQ(ini.pData, nullptr);  // released all the same

    // The disk fills up in the middle of the write (a file size limit stands in for it).
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    // 4000 bytes make the old file larger than the 2048-byte limit set below, so the write-back
    // fails partway through.
    const std::string big(4000, 'x');
    write_file(file_, "[A]\r\nV = " + big + "\r\n");
    ASSERT_EQ(kroINIOpen(&ini, file_.c_str()), 1);
    ASSERT_EQ(kroINILocateSection(&ini, "A"), 1);
    ASSERT_EQ(kroINIAddItemString(&ini, "W", "more", 0), 1);
    rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 2048;
    // SIGXFSZ is ignored so that going over the limit makes the write fail with an error instead
    // of killing the test process.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = kroINIClose(&ini);
    // The limit and the signal handler are restored before any expectation is checked, so a
    // failure cannot leave them in place for later tests.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, 0);
    // The old content is intact and no partial or temporary file remains.
    EXPECT_EQ(read_file(file_), "[A]\r\nV = " + big + "\r\n");
    EXPECT_EQ(folder_listing(), "vanrel.ini\n");
}

// The sample profile of the repository holds every setting the program reads.
TEST_F(ProfileFile, TheSampleProfileLoadsEverySetting) {
    // SAMPLE_INI is copied in as vanrel.ini, and kroVCHATInit is then run with the folder as the
    // current directory. The unlink at the end shows that the load fails without that file.
    write_file(file_, read_file(SAMPLE_INI));
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    ASSERT_EQ(kroVCHATInit(), 1);
    EXPECT_EQ(wNETDebugFlag, 0);
    EXPECT_EQ(wNETAutoDetectFlag, 1);
    EXPECT_EQ(wNETAutoSettingsFlag, 1);
    EXPECT_EQ(wNETQuietFlag, 0);
    EXPECT_EQ(wNETInfoFlag, 1);
    EXPECT_EQ(wNETASyncFlag, 0);
    EXPECT_EQ(wNETRecordEnableFlag, 0);
    EXPECT_EQ(wNETSocket, 0x4545u);
    EXPECT_EQ(wNETNodes, 2u);
    EXPECT_EQ(wNETDMABufferSize, 0x2000u);
    EXPECT_EQ(wNETTimerRate, 100u);
    EXPECT_EQ(wNETSampleRate, 11025u);
    EXPECT_EQ(wNETVoiceBufferSize, 4096u);
    EXPECT_EQ(wNETVoiceBuffers, 4u);
    EXPECT_EQ(wNETRecordBufferSize, 8192u);
    EXPECT_EQ(wNETPlayDeviceID, 0xE016u);
    EXPECT_EQ(sNETPlaySettings.wPort, 0x220u);
    EXPECT_EQ(sNETPlaySettings.wIRQ, 7u);
    EXPECT_EQ(sNETPlaySettings.wDMA, 1u);
    EXPECT_EQ(wNETRecordDeviceID, 0xE016u);
    EXPECT_EQ(sNETRecordSettings.wPort, 0x220u);
    EXPECT_EQ(sNETRecordSettings.wIRQ, 7u);
    EXPECT_EQ(sNETRecordSettings.wDMA, 1u);
    // A missing number fails the load; what came before it stays loaded.
    std::string text = read_file(file_);
    // Cuts the text just before the last DeviceDMA, so the record settings lose their DMA item.
    const size_t last = text.rfind("DeviceDMA");
    write_file(file_, text.substr(0, last));
    // Both fields are set to marker values first. IRQ coming back as 7 shows it was reloaded
    // before the failure, and DMA staying 99 shows it was not touched.
    sNETRecordSettings.wIRQ = 0;
    sNETRecordSettings.wDMA = 99;
    EXPECT_EQ(kroVCHATInit(), 0);
    EXPECT_EQ(sNETRecordSettings.wIRQ, 7u);
    EXPECT_EQ(sNETRecordSettings.wDMA, 99u);
    // A missing yes/no item reads as no.
    text.erase(text.find("NETInfo"), text.find("\r\n", text.find("NETInfo")) + 2 - text.find("NETInfo"));
    write_file(file_, text);
    EXPECT_EQ(kroVCHATInit(), 1);
    EXPECT_EQ(wNETInfoFlag, 0);
    unlink(file_.c_str());
    EXPECT_EQ(kroVCHATInit(), 0);
}

}  // namespace
