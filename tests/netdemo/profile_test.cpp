// profile_test.cpp -- the profile module on small files: reading, searching, editing and the limits
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "file_bytes.h"
#include "netdemo/profile.h"

namespace {

// Each test works in a folder of its own; profiles are real files in it.
class Profile : public ::testing::Test {
protected:
    // Each test works in a new temporary folder; profiles are written there by open.
    void SetUp() override {
        char tmpl[] = "/tmp/profileXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Closes a profile still left open, for example when an ASSERT stopped a test partway, so its
    // image is released.
    void TearDown() override {
        if (ini_.pData) kroINIClose(&ini_);
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string path(const char* name = "test.ini") const { return dir_ + "/" + name; }
    // Opens a profile holding `text`.
    void open(const std::string& text) {
        // A non-null pData marks an open profile; the earlier one is closed before a new file is
        // written and opened.
        if (ini_.pData) kroINIClose(&ini_);
        write_file(path(), text);
        ASSERT_EQ(kroINIOpen(&ini_, path().c_str()), 1);
    }
    // Answers the in-memory text, wSize bytes long, which can differ from the file until close.
    std::string image() const { return std::string(ini_.pData, ini_.wSize); }
    std::string decimals() {  // every number GetDecimal gives, then "end"
        std::string out;
        WORD w = 0;
        // Capped at 10 reads, so a GetDecimal that kept answering 1 cannot loop forever. A value
        // such as "10, 0x1F, 7" gives "10 31 7 end".
        for (int i = 0; i < 10 && kroINIGetDecimal(&ini_, &w); ++i) out += std::to_string(w) + " ";
        return out + "end";
    }
    std::string dir_;
    _INI_INSTANCE ini_{};
};

TEST_F(Profile, NumbersAndListsReadElementByElement) {
    struct Row {
        const char* value;
        const char* numbers;
    } rows[] = {
        {"10, 0x1F, 7", "10 31 7 end"},
        {"0X1F", "0 end"},  // only a lowercase x makes hex
        {"0xff,0XFF , 12abc", "255 0 12 end"},
        {"  -1", "4294967295 end"},
        {"4294967296", "0 end"},  // wraps like the 32-bit conversion
        {"0xFFFFFFFF", "4294967295 end"},
        {"0x100000000", "end"},  // more than 8 hex digits: no number
        {"0x", "end"},
        {"0x, 5", "end"},
        {"1234567890123456789012345678901", "242641973 end"},  // 31 characters
        {"12345678901234567890123456789012", "end"},          // 32 are refused
        {"", "end"},
        {"5,,6", "5 end"},
        {"7", "7 end"},  // no CR LF before the end of the file
    };
    for (const Row& r : rows) {
        // The row "7" is written without CR LF, to read a value that runs to the end of the image.
        open(std::string("[A]\r\nValue = ") + r.value + (std::string(r.value) == "7" ? "" : "\r\n"));
        ASSERT_EQ(kroINILocateSection(&ini_, "A"), 1);
        ASSERT_EQ(kroINILocateItem(&ini_, "Value"), 1);
        // Each row expects a specific sequence. "0XFF" reads as 0 because only a lowercase x
        // starts hex, "12abc" gives 12, and "5,,6" stops at the empty element.
        EXPECT_EQ(decimals(), r.numbers) << r.value;
        kroINIClose(&ini_);
    }
}

// The word matches in any case and may end at a comma. A trailing space, a longer word, a line
// without '=' or a different item name all answer 0.
TEST_F(Profile, YesNoValues) {
    struct Row {
        const char* line;
        int yes;
    } rows[] = {
        {"Flag = yes\r\n", 1},     {"Flag = Yes \r\n", 0},  {"Flag = Yes,more\r\n", 1}, {"Flag =YES\r\n", 1},
        {"Flag = No\r\n", 0},      {"Flag = Yesterday\r\n", 0}, {"Other = Yes\r\n", 0},  {"Flag\r\n", 0},
        {"Flag = yEs", 1},
    };
    for (const Row& r : rows) {
        open(std::string("[S]\r\n") + r.line);
        ASSERT_EQ(kroINILocateSection(&ini_, "S"), 1);
        EXPECT_EQ(kroINIGetQuery(&ini_, "Flag"), r.yes) << r.line;
        kroINIClose(&ini_);
    }
}

// Section names must match whole and in the same case, so "[system]" and "[SYSTEMX]" are passed
// over. Item names match anywhere inside a line's text, but the search stops at the next '['.
TEST_F(Profile, SectionsMatchExactlyAndItemsAnywhereInTheirText) {
    open("[system]\r\nA = 1\r\n[SYSTEMX]\r\nA = 2\r\n[SYSTEM]\r\nDeviceID = 3\r\n[NEXT]\r\nA = 4\r\n");
    EXPECT_EQ(kroINILocateSection(&ini_, "SYSTEM"), 1);
    EXPECT_EQ(std::string(ini_.pSection, 8), "[SYSTEM]");
    // After a section is located, wCurrent is left on its closing bracket, and pCurrent points at
    // the first item line.
    EXPECT_EQ(ini_.pData[ini_.wCurrent], ']');
    EXPECT_EQ(std::string(ini_.pCurrent, 8), "DeviceID");
    // "ID" is found inside "DeviceID"; "A" is not found, the section ends at '['.
    WORD w = 0;
    EXPECT_EQ(kroINIGetItemDecimal(&ini_, "ID", &w), 1);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(std::string(ini_.pItemPtr, 2), "ID");
    EXPECT_EQ(kroINILocateItem(&ini_, "A"), 0);
    EXPECT_EQ(kroINILocateSection(&ini_, "System"), 0);
    EXPECT_EQ(kroINILocateSection(&ini_, "SYST"), 0);
    // A failed search leaves the current section as it was.
    EXPECT_EQ(std::string(ini_.pSection, 8), "[SYSTEM]");
    // A name on a line without '=' is found, with no value.
    open("[S]\r\nLonely\r\nX = 1\r\n");
    // A name on a line without '=' is found, but pItem stays null, so every get or write on it
    // answers 0.
    kroINILocateSection(&ini_, "S");
    EXPECT_EQ(kroINILocateItem(&ini_, "Lonely"), 1);
    EXPECT_EQ(ini_.pItem, nullptr);
    EXPECT_EQ(kroINIGetDecimal(&ini_, &w), 0);
    char text[8];
    EXPECT_EQ(kroINIGetString(&ini_, text, sizeof text), 0);
    EXPECT_EQ(kroINIWriteString(&ini_, "v"), 0);
}

// Leading spaces are skipped, and each element is cut to the buffer size minus one. The rest of
// the element is skipped, so the next call starts at the next element: "first one" gives "first",
// and "second" gives "secon".
TEST_F(Profile, StringsAreCutToTheirBufferAndTheListGoesOn) {
    open("[S]\r\nNames =  first one , second,third\r\n");
    kroINILocateSection(&ini_, "S");
    ASSERT_EQ(kroINILocateItem(&ini_, "Names"), 1);
    char text[6];
    EXPECT_EQ(kroINIGetString(&ini_, text, sizeof text), 1);
    EXPECT_STREQ(text, "first");
    EXPECT_EQ(kroINIGetString(&ini_, text, sizeof text), 1);
    EXPECT_STREQ(text, "secon");
    EXPECT_EQ(kroINIGetString(&ini_, text, sizeof text), 1);
    EXPECT_STREQ(text, "third");
    // Past the last element, the call still answers 1, with an empty string.
    EXPECT_EQ(kroINIGetString(&ini_, text, sizeof text), 1);  // at the line end: empty
    EXPECT_STREQ(text, "");
    text[0] = 'x';
    // A size of 0 answers 0 and leaves the buffer untouched; a size of 1 gives just the
    // terminating zero.
    EXPECT_EQ(kroINIGetString(&ini_, text, 0), 0);  // no room even for the zero
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(kroINIGetItemString(&ini_, "Names", text, 1), 1);
    EXPECT_STREQ(text, "");
}

// Leading spaces are skipped. After a line is cut, reading resumes two characters past the cut, so
// "abcdefghij" in a 5-byte buffer gives "abcd" and then "ghij", losing "ef". The first empty line
// ends the run.
TEST_F(Profile, RawLinesResumeTwoCharactersAfterACut) {
    open("[A]\r\n  abcdefghij\r\nxy\r\n\r\nafter\r\n[B]\r\nb\r\n");
    kroINILocateSection(&ini_, "A");
    char line[5];
    std::string got;
    while (kroINIGetRawString(&ini_, line, sizeof line)) got += std::string(line) + "|";
    EXPECT_EQ(got, "abcd|ghij|xy|");  // stops at the empty line
    kroINILocateSection(&ini_, "B");
    EXPECT_EQ(kroINIGetRawString(&ini_, line, sizeof line), 1);
    EXPECT_STREQ(line, "b");
    // The end of the image, and a zero-size buffer, both answer 0.
    EXPECT_EQ(kroINIGetRawString(&ini_, line, sizeof line), 0);  // the end of the image
    EXPECT_EQ(kroINIGetRawString(&ini_, line, 0), 0);
}

// Each row notes the following behaviours. The width pads the name before "= ", and a longer name
// gets no padding. Radix 10 shows 0xFFFFFFFF as -1. A replacement keeps the old value's radix, not
// the requested one, so 816 over "0x220" gives "0x330" and over "544, 7" gives "816", dropping the
// rest of the list. New items go to the top of the section, so items added in turn appear in
// reverse order.
TEST_F(Profile, EditsGiveExactText) {
    struct Row {
        const char* name;
        const char* before;
        int (*edit)(_INI_INSTANCE*);
        int result;
        const char* after;
    } rows[] = {
        {"radix 16 at the top", "[A]\r\nX = 1\r\n",
         [](_INI_INSTANCE* s) { return kroINIAddItemDecimal(s, "Port", 255, 10, 16); }, 1,
         "[A]\r\nPort      = 0xff\r\nX = 1\r\n"},
        {"radix 10, name longer than the width", "[A]\r\n",
         [](_INI_INSTANCE* s) { return kroINIAddItemDecimal(s, "LongName", 0xFFFFFFFF, 4, 10); }, 1,
         "[A]\r\nLongName= -1\r\n"},
        {"816 over hex", "[A]\r\nPort = 0x220\r\n",
         [](_INI_INSTANCE* s) { return kroINIAddItemDecimal(s, "Port", 816, 10, 10); }, 1, "[A]\r\nPort = 0x330\r\n"},
        {"816 over decimal", "[A]\r\nPort =  544, 7\r\nY\r\n",
         [](_INI_INSTANCE* s) { return kroINIAddItemDecimal(s, "Port", 816, 10, 16); }, 1, "[A]\r\nPort =  816\r\nY\r\n"},
        {"a long old value", "[A]\r\nPort = 1234567890123456789012345678901234567890\r\n",
         [](_INI_INSTANCE* s) { return kroINIAddItemDecimal(s, "Port", 1, 0, 10); }, 1, "[A]\r\nPort = 1\r\n"},
        {"string replaced", "[A]\r\nName = old\r\n",
         [](_INI_INSTANCE* s) { return kroINIAddItemString(s, "Name", "a new one", 0); }, 1,
         "[A]\r\nName = a new one\r\n"},
        {"items added in turn", "[A]\r\n",
         [](_INI_INSTANCE* s) { return kroINIAddItemString(s, "One", "1", 4) + kroINIAddItemString(s, "Two", "2", 4); },
         2, "[A]\r\nTwo = 2\r\nOne = 1\r\n"},
        {"no section located: the start of the file", "X = 1\r\n",
         [](_INI_INSTANCE* s) { return kroINIAddItemString(s, "Y", "2", 1); }, 1, "Y= 2\r\nX = 1\r\n"},
        {"write query", "[A]\r\nOn = No\r\n", [](_INI_INSTANCE* s) { return kroINIWriteQuery(s, "On", 1); }, 1,
         "[A]\r\nOn = Yes\r\n"},
        {"value at the end without CR", "[A]\r\nPort = 0x220",
         [](_INI_INSTANCE* s) { return kroINIAddItemDecimal(s, "Port", 0x1000, 0, 16); }, 1, "[A]\r\nPort = 0x1000"},
        {"delete item", "[A]\r\nX = 1\r\nY = 2\r\n", [](_INI_INSTANCE* s) { return kroINIDeleteItem(s, "X"); }, 1,
         "[A]\r\nY = 2\r\n"},
        {"delete missing item", "[A]\r\nX = 1\r\n", [](_INI_INSTANCE* s) { return kroINIDeleteItem(s, "Z"); }, 0,
         "[A]\r\nX = 1\r\n"},
        {"delete section", "[A]\r\nX = 1\r\n[B]\r\nY = 2\r\n[C]\r\n",
         [](_INI_INSTANCE* s) { return kroINIDeleteSection(s, "B"); }, 1, "[A]\r\nX = 1\r\n[C]\r\n"},
        {"delete the last section", "[A]\r\n[B]\r\nY", [](_INI_INSTANCE* s) { return kroINIDeleteSection(s, "B"); },
         1, "[A]\r\n"},
        {"add section and item", "[A]\r\n",
         [](_INI_INSTANCE* s) { return kroINIAddSection(s, "NEW") + kroINIAddItemString(s, "K", "v", 2); }, 2,
         "[A]\r\n\r\n[NEW]\r\nK = v\r\n"},
        {"add an existing section", "[A]\r\nX = 1\r\n[B]\r\nX = 2\r\n",
         [](_INI_INSTANCE* s) { return kroINIAddSection(s, "A") * 10 + kroINIAddItemDecimal(s, "X", 9, 0, 10); }, 1,
         "[A]\r\nX = 9\r\n[B]\r\nX = 2\r\n"},
    };
    for (const Row& r : rows) {
        open(r.before);
        // Locating section A fails in the row that has no section, so the insertion goes to the
        // start of the file.
        kroINILocateSection(&ini_, "A");
        EXPECT_EQ(r.edit(&ini_), r.result) << r.name;
        EXPECT_EQ(image(), r.after) << r.name;
        // INI_CHANGED must be set exactly when the text differs; a refused delete leaves it clear.
        EXPECT_EQ((ini_.wFlags & INI_CHANGED) != 0, std::string(r.before) != r.after) << r.name;
        kroINIClose(&ini_);
    }
}

TEST_F(Profile, GrowthPastTheSpareRoomIsRefusedWithNothingChanged) {
    // 12 bytes are loaded, so wMaxSize is 12 + 1024 = 1036, and a 1024-byte addition fills it
    // exactly.
    const std::string text = "[A]\r\nX = 1\r\n";
    open(text);
    kroINILocateSection(&ini_, "A");
    const std::string big(1018, 'v');  // "Y= ", 1019 value bytes and CR LF fill the 1024 exactly
    // One byte too many: refused, with both the text and the changed flag untouched.
    EXPECT_EQ(kroINIAddItemString(&ini_, "Y", (big + "vv").c_str(), 0), 0);
    EXPECT_EQ(image(), text);
    EXPECT_EQ(ini_.wFlags & INI_CHANGED, 0u);
    EXPECT_EQ(kroINIAddItemString(&ini_, "Y", (big + "v").c_str(), 0), 1);  // exactly full
    EXPECT_EQ(ini_.wSize, ini_.wMaxSize);
    const std::string full = image();
    // Once the image is full, any growth fails. Rewriting a value with one of the same length
    // still fits.
    EXPECT_EQ(kroINIAddSection(&ini_, "B"), 0);
    EXPECT_EQ(kroINILocateItem(&ini_, "X"), 1);
    EXPECT_EQ(kroINIWriteDecimal(&ini_, 100), 0);  // one byte longer than "1"
    EXPECT_EQ(kroINIWriteDecimal(&ini_, 7), 1);    // as long: fits
    EXPECT_EQ(kroINIAddItemString(&ini_, "X", "10", 0), 0);  // a replace that does not fit fails
    EXPECT_EQ(image().size(), full.size());
    // Deleting makes room again; the limit is the loaded size plus 1024.
    EXPECT_EQ(kroINIDeleteItem(&ini_, "Y"), 1);
    EXPECT_EQ(kroINILocateItem(&ini_, "X"), 1);
    // Deleting the 1024-byte Y line frees the room, so the longer value now fits.
    EXPECT_EQ(kroINIWriteDecimal(&ini_, 100), 1);
    EXPECT_EQ(image(), "[A]\r\nX = 100\r\n");
}

// After section B is deleted, the current section and item positions point past wSize. Every call
// that reads or writes at them must answer 0 instead of going past the end of the image.
TEST_F(Profile, PositionsLeftBehindByAnEditStayInsideTheImage) {
    open("[A]\r\nX = 1\r\n[B]\r\nY = 3, 4\r\n");
    kroINILocateSection(&ini_, "B");
    ASSERT_EQ(kroINILocateItem(&ini_, "Y"), 1);
    ASSERT_EQ(kroINIDeleteSection(&ini_, "B"), 1);
    // The current section and item now lie past the end of the shorter image.
    WORD w = 0;
    char text[8];
    EXPECT_EQ(kroINIGetDecimal(&ini_, &w), 0);
    EXPECT_EQ(kroINIGetString(&ini_, text, sizeof text), 0);
    EXPECT_EQ(kroINIWriteString(&ini_, "x"), 0);
    EXPECT_EQ(kroINIWriteDecimal(&ini_, 1), 0);
    EXPECT_EQ(kroINIGetRawString(&ini_, text, sizeof text), 0);
    EXPECT_EQ(kroINILocateItem(&ini_, "X"), 0);
    EXPECT_EQ(kroINIAddItemString(&ini_, "Z", "1", 0), 0);
    EXPECT_EQ(image(), "[A]\r\nX = 1\r\n");
    // Locating a section again makes the profile usable as before.
    EXPECT_EQ(kroINILocateSection(&ini_, "A"), 1);
    EXPECT_EQ(kroINIGetItemDecimal(&ini_, "X", &w), 1);
    EXPECT_EQ(w, 1u);
}

TEST_F(Profile, HexDigits) {
    struct Row {
        const char* text;
        WORD value;
    } rows[] = {
        {"", 0}, {"f", 15}, {"1F", 31}, {"ffffffff", 0xFFFFFFFF}, {"123456789", 0x23456789}, {"G", 0xFFFFFFFF},
        {"1G", 0x0F},  // 1 * 16 - 1
    };
    // Hex2Decimal keeps only the low 32 bits, so "123456789" gives 0x23456789. A non-hex character
    // adds 0xFFFFFFFF to the value shifted so far, so "1G" gives 1 * 16 - 1 = 15.
    for (const Row& r : rows) EXPECT_EQ(kroINIHex2Decimal(r.text), r.value) << r.text;
    // Both cases are accepted; anything else gives 0xFFFFFFFF.
    EXPECT_EQ(kroINIGetHexIndex('a'), 10u);
    EXPECT_EQ(kroINIGetHexIndex('F'), 15u);
    EXPECT_EQ(kroINIGetHexIndex('g'), 0xFFFFFFFFu);
    EXPECT_EQ(kroINIGetHexIndex(0), 0xFFFFFFFFu);
}

TEST_F(Profile, OpenRefusesWhatItCannotLoadWhole) {
    // A missing file and a folder both fail to open, leaving pData null.
    EXPECT_EQ(kroINIOpen(&ini_, path("missing.ini").c_str()), 0);
    EXPECT_EQ(ini_.pData, nullptr);
    EXPECT_EQ(kroINIOpen(&ini_, dir_.c_str()), 0);  // a folder
    // The name is built to exactly 128 characters: the folder, a slash, and 127 minus the folder's
    // length.
    const std::string long_name = dir_ + "/" + std::string(127 - dir_.size(), 'n');
    write_file(long_name, "[A]\r\n");
    // A name is refused rather than cut; the cut 127-character name is a different file, which
    // does not exist yet.
    EXPECT_EQ(kroINIOpen(&ini_, long_name.c_str()), 0);  // 128 characters: no room for the zero
    EXPECT_EQ(kroINIOpen(&ini_, long_name.substr(0, 127).c_str()), 0);  // the cut name is another file
    write_file(long_name.substr(0, 127), "");
    // An empty file opens with wSize 0 and wMaxSize 0 + 1024.
    EXPECT_EQ(kroINIOpen(&ini_, long_name.substr(0, 127).c_str()), 1);  // 127 fit; an empty file is fine
    EXPECT_EQ(ini_.wSize, 0u);
    EXPECT_EQ(ini_.wMaxSize, 1024u);
    EXPECT_EQ(kroINILocateSection(&ini_, "A"), 0);
    // Adding to an empty image puts a CR LF before the section line.
    EXPECT_EQ(kroINIAddSection(&ini_, "A"), 1);
    EXPECT_EQ(image(), "\r\n[A]\r\n");
    EXPECT_EQ(kroINIClose(&ini_), 1);
    EXPECT_EQ(read_file(long_name.substr(0, 127)), "\r\n[A]\r\n");
    // A second close answers 0 because pData is already released.
    EXPECT_EQ(kroINIClose(&ini_), 0);  // not open any more
}

}  // namespace
