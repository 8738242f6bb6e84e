// qfile_test.cpp -- names, scratch pool, chunk scanner, backups, name selection and file list
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sfx_builder.h"
#include "tavrix/command.h"
#include "tavrix/qfile.h"

namespace fs = std::filesystem;

namespace {

// Each row gives a name, an extension, what change_extension must return and what
// default_extension must return. An extension counts only when its dot lies in the last path part
// and is followed by at most four characters. So "A.BCDE" becomes "A.SFX" while "A.BCDEF" gets
// ".SFX" appended. An extension longer than three characters is cut, as "TMPFILE" becomes "TMP".
// An empty name, ".." and "SUB/.." come back unchanged.
TEST(Names, ChangeAndDefaultExtension) {
    const struct {
        const char* name;
        const char* ext;
        const char* changed;
        const char* defaulted;
    } cases[] = {
        {"BOOM.RAW", "SFX", "BOOM.SFX", "BOOM.RAW"},
        {"BOOM", "SFX", "BOOM.SFX", "BOOM.SFX"},
        {"BOOM.", "RAW", "BOOM.RAW", "BOOM.RAW"},
        {"A.BCDE", "SFX", "A.SFX", "A.BCDE"},
        {"A.BCDEF", "SFX", "A.BCDEF.SFX", "A.BCDEF.SFX"},  // the "." is too far back
        {"", "SFX", "", ""},
        {"@SOUNDS", "RAW", "@SOUNDS.RAW", "@SOUNDS.RAW"},
        {"X.Y", "TMPFILE", "X.TMP", "X.Y"},
        {".A", "SFX", ".SFX", ".A"},
        {"DIR.X\\NAME", "SFX", "DIR.X\\NAME.SFX", "DIR.X\\NAME.SFX"},
        // The extension belongs to the last part; folders such as ".." have none.
        {"../OUT", "SFX", "../OUT.SFX", "../OUT.SFX"},
        {"A.B/C", "SFX", "A.B/C.SFX", "A.B/C.SFX"},
        {"..", "SFX", "..", ".."},
        {"SUB/..", "SFX", "SUB/..", "SUB/.."},
        {"/TMP/X.Y/BOOM.WAV", "SFX", "/TMP/X.Y/BOOM.SFX", "/TMP/X.Y/BOOM.WAV"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(change_extension(c.name, c.ext), c.changed) << c.name;
        EXPECT_STREQ(default_extension(c.name, c.ext), c.defaulted) << c.name;
    }
    // A 3000-character name must come back shorter than one scratch buffer, so the result is cut
    // to fit within SCRATCH_SIZE.
    std::string huge(3000, 'n');
    EXPECT_LT(std::string(change_extension(huge.c_str(), "SFX")).size(), SCRATCH_SIZE);
}

// The rows show split_name building the name from four characters of the base name, padded with
// '_', then a three-digit sample number and a letter from the file number, keeping the base's
// folder and extension. Sample 1000 shows as 001 and 1998 as 999. File 25 gives 'z', 26 gives '{'
// and 27 comes back to 'b'.
TEST(Names, SplitName) {
    const struct {
        const char* base;
        int sample, file;
        const char* expected;
    } cases[] = {
        {"BIKE.SFX", 5, 0, "BIKE005a.SFX"},   {"EX.SFX", 0, 0, "EX__000a.SFX"},
        {"LONGNAME.SFX", 12, 1, "LONG012b.SFX"}, {"BIKE.SFX", 999, 0, "BIKE999a.SFX"},
        {"BIKE.SFX", 1000, 0, "BIKE001a.SFX"}, {"BIKE.SFX", 1998, 0, "BIKE999a.SFX"},
        {"BIKE.SFX", 0, 25, "BIKE000z.SFX"},  {"BIKE.SFX", 0, 26, "BIKE000{.SFX"},
        {"BIKE.SFX", 0, 27, "BIKE000b.SFX"},  {"NOEXT", 3, 2, "NOEX003c"},
        {"sub/EX.SFX", 1, 0, "sub/EX__001a.SFX"}, {"../a.b/BIKE.SFX", 2, 0, "../a.b/BIKE002a.SFX"},
        {"", 1, 0, "____001a"},
    };
    for (const auto& c : cases) EXPECT_STREQ(split_name(c.base, c.sample, c.file), c.expected) << c.base;
}

// The scratch pool is tested as a ring of eight buffers. The buffer returned by change_extension
// survives seven further scratch_next calls, and the eighth call hands the same buffer back,
// emptied. format_scratch formats printf-style into a scratch buffer.
TEST(Names, ScratchRotationReusesTheNinthRequest) {
    char* first = change_extension("ONE", "SFX");
    EXPECT_STREQ(first, "ONE.SFX");
    for (int i = 0; i < 7; ++i) EXPECT_NE(scratch_next(), first);
    EXPECT_STREQ(first, "ONE.SFX");     // still valid after seven more requests
    EXPECT_EQ(scratch_next(), first);   // the eighth further one hands it out again
    EXPECT_STREQ(first, "");
    EXPECT_STREQ(format_scratch("%s:%d", "a", 5), "a:5");
}

// Returns a temporary stdio file holding content, rewound so reads start at its first byte; the
// caller closes it.
FILE* file_with(const bytes& content) {
    FILE* f = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), f);
    std::rewind(f);
    return f;
}

// Lays out one chunk: four tag characters, a four-byte big-endian length, then the data. For
// example, chunk("FXDT", {1,2,3}) is F X D T 0 0 0 3 1 2 3.
bytes chunk(const char* tag, const bytes& data) {
    bytes b;
    put_text(b, tag);
    put_be(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

bytes join(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// find_chunk must return the FXDT data length and leave the file at its first data byte, or return
// 0. In these rows FORM is passed with the 8 bytes after its tag, EXHD with 16, and other chunks
// by their stored length. END ends the search, and a zero-length FXDT counts as missing even when
// another FXDT follows.
TEST(ChunkScanner, FindsChunksAcrossContainerItems) {
    bytes form = join({{'F', 'O', 'R', 'M'}, bytes(8, 0xCC)});
    bytes exhd = join({{'E', 'X', 'H', 'D'}, bytes(16, 0xDD)});
    bytes end = {'E', 'N', 'D', ' '};
    bytes fxdt = chunk("FXDT", {1, 2, 3});
    const struct {
        const char* what;
        bytes file;
        uint32_t length;
        int next_byte;  // byte at the position found, -1 when not found
    } cases[] = {
        {"plain", fxdt, 3, 1},
        {"after FORM", join({form, fxdt}), 3, 1},
        {"after EXHD", join({exhd, fxdt}), 3, 1},
        {"after another chunk", join({chunk("FXHD", bytes(34, 9)), fxdt}), 3, 1},
        {"END first", join({end, fxdt}), 0, -1},
        {"zero-length chunk is missing", join({chunk("FXDT", {}), fxdt}), 0, -1},
        {"zero-length other chunk skipped", join({chunk("ABCD", {}), fxdt}), 3, 1},
        {"absent", join({chunk("FXHD", {1})}), 0, -1},
        {"cut in a tag", bytes{'F', 'X'}, 0, -1},
        {"cut in a length", bytes{'F', 'X', 'D', 'T', 0, 0}, 0, -1},
        {"skip past the end", join({chunk("ABCD", {}), bytes{}}), 0, -1},
        {"empty file", bytes{}, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* f = file_with(c.file);
        // The length is checked first; next_byte then checks the position by reading the byte the
        // scanner stopped at.
        EXPECT_EQ(find_chunk("FXDT", f), c.length);
        if (c.next_byte >= 0) {
            EXPECT_EQ(read_byte(f), c.next_byte);
        }
        std::fclose(f);
    }
    // A length that points far past the end answers 0 without reading that far.
    bytes huge = {'A', 'B', 'C', 'D', 0xFF, 0xFF, 0xFF, 0xF0};
    FILE* f = file_with(join({huge, fxdt}));
    // Skipping ABCD's stored length leaves the end of the file, so the FXDT after it is never
    // reached.
    EXPECT_EQ(find_chunk("FXDT", f), 0u);
    std::fclose(f);
}

// peek_tag reports whether the next four bytes match without moving the position. copy_chunk still
// finds FXHD after one byte has been read, writes the whole chunk, tag and length included, to
// out, and returns the data length 34. For a tag that is absent it returns 0 and writes nothing,
// since out ends up holding only the header.
TEST(ChunkScanner, PeekAndCopy) {
    bytes header = chunk("FXHD", bytes(34, 7));
    bytes file = join({{'F', 'O', 'R', 'M'}, bytes(8, 0), header, chunk("FXDT", {4})});
    FILE* in = file_with(file);
    EXPECT_TRUE(peek_tag("FORM", in));
    EXPECT_EQ(read_byte(in), 'F');  // peeking leaves the position
    FILE* out = std::tmpfile();
    EXPECT_EQ(copy_chunk("FXHD", in, out), 34u);
    EXPECT_EQ(copy_chunk("NONE", in, out), 0u);
    std::rewind(out);
    bytes copied;
    for (int c; (c = std::getc(out)) != EOF;) copied.push_back(static_cast<uint8_t>(c));
    EXPECT_EQ(copied, header);
    std::fclose(in);
    std::fclose(out);

    // A chunk longer than the rest of the file is not copied.
    FILE* short_file = file_with(bytes(file.begin() + 12, file.begin() + 30));
    FILE* sink = std::tmpfile();
    EXPECT_EQ(copy_chunk("FXHD", short_file, sink), 0u);
    EXPECT_EQ(std::ftell(sink), 0);
    std::fclose(short_file);
    std::fclose(sink);
}

// The two bytes read little-endian give 0x1234. Every byte read past the end is 255, so read_dword
// gives 0xFFFFFFFF and read_block fills with 255. at_end turns true only once a read has hit the
// end, not when the position merely reaches it.
TEST(ByteIo, ReadsPastTheEndGive255) {
    FILE* f = file_with({0x34, 0x12});
    EXPECT_EQ(read_word(f), 0x1234);
    EXPECT_FALSE(at_end(f));
    EXPECT_EQ(read_dword(f), 0xFFFFFFFFu);
    EXPECT_TRUE(at_end(f));
    uint8_t block[3] = {1, 2, 3};
    read_block(block, 3, f);
    EXPECT_EQ(block[0], 255);
    EXPECT_EQ(block[2], 255);
    std::fclose(f);
}

// Runs each test in a fresh temporary folder.
class InFolder : public testing::Test {
protected:
    // mkdtemp replaces the Xs in tmpl in place and creates that folder; moving into it makes every
    // relative name in a test land there.
    void SetUp() override {
        old_ = fs::current_path();
        char tmpl[] = "/tmp/tavrix_qfile_XXXXXX";
        dir_ = mkdtemp(tmpl);
        fs::current_path(dir_);
    }
    // The test moves back to the old folder before remove_all deletes the temporary one.
    void TearDown() override {
        fs::current_path(old_);
        fs::remove_all(dir_);
    }
    // Writes text as the whole file, replacing any existing one; the stream is closed at the end
    // of the statement.
    static void write(const std::string& name, const std::string& text) {
        std::ofstream(name, std::ios::binary) << text;
    }
    // Reads the whole file as bytes; a missing file gives an empty string.
    static std::string read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path old_, dir_;
};

// make_backup on a missing file reports BACKUP_NONE. Each run moves LIB.SFX to LIB.BAK and shifts
// every older generation one step along BAK, BK0 to BK9. After twelve runs version 1 has been
// dropped, leaving exactly eleven files.
TEST_F(InFolder, BackupRotationOverTwelveRuns) {
    EXPECT_EQ(make_backup("LIB.SFX"), BACKUP_NONE);
    const char* older[] = {"LIB.BAK", "LIB.BK0", "LIB.BK1", "LIB.BK2", "LIB.BK3", "LIB.BK4",
                           "LIB.BK5", "LIB.BK6", "LIB.BK7", "LIB.BK8", "LIB.BK9"};
    for (int run = 1; run <= 12; ++run) {
        write("LIB.SFX", "version " + std::to_string(run));
        ASSERT_EQ(make_backup("LIB.SFX"), BACKUP_MADE);
        EXPECT_FALSE(fs::exists("LIB.SFX"));
        // Generation g holds the version made g runs ago, as far back as eleven.
        for (int g = 0; g < 11; ++g) {
            // For example, on run 5, LIB.BK2 (g = 3) must hold version 2, and BK3 onward must not
            // exist yet.
            int version = run - g;
            SCOPED_TRACE(std::to_string(run) + " " + older[g]);
            if (version >= 1) {
                EXPECT_EQ(read(older[g]), "version " + std::to_string(version));
            } else {
                EXPECT_FALSE(fs::exists(older[g]));
            }
        }
    }
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 11);
}

// Lower-case files on disk are found through the upper-case name. The old boom.bak ends up as
// BOOM.BK0 and the current file as BOOM.BAK.
TEST_F(InFolder, BackupFindsNamesOfAnyCase) {
    write("boom.sfx", "new");
    write("boom.bak", "old");
    ASSERT_EQ(make_backup("BOOM.SFX"), BACKUP_MADE);
    // Existing names are found whatever their case; new names are made as given.
    EXPECT_EQ(read("BOOM.BK0"), "old");
    EXPECT_EQ(read("BOOM.BAK"), "new");
    EXPECT_FALSE(fs::exists("boom.sfx"));
    EXPECT_FALSE(fs::exists("boom.bak"));
}

// A rename or delete that fails stops the rotation with nothing lost but the oldest
// generation, and says so.
TEST_F(InFolder, BackupThatCannotBeMadeSaysSo) {
    // With a folder at LIB.BK1, BK0 cannot move, so every file stays where it was.
    write("LIB.SFX", "current");
    write("LIB.BAK", "previous");
    write("LIB.BK0", "older");
    fs::create_directory("LIB.BK1");  // in the way of the previous BK0
    EXPECT_EQ(make_backup("LIB.SFX"), BACKUP_FAILED);
    EXPECT_EQ(read("LIB.SFX"), "current");
    EXPECT_EQ(read("LIB.BAK"), "previous");
    EXPECT_EQ(read("LIB.BK0"), "older");
    fs::remove("LIB.BK1");
    fs::create_directory("LIB.BAK.d");
    fs::remove("LIB.BAK");
    fs::rename("LIB.BAK.d", "LIB.BAK");  // a folder where the newest backup goes
    // Here the shifts further back succeed, so "older" moves from BK0 to BK1. Moving the current
    // file into LIB.BAK fails, and LIB.SFX keeps its content.
    EXPECT_EQ(make_backup("LIB.SFX"), BACKUP_FAILED);
    EXPECT_EQ(read("LIB.SFX"), "current");
    EXPECT_EQ(read("LIB.BK1"), "older");
}

// Puts "tavrix" in slot 0 as the program name and passes the list to store_arguments as argc and
// argv.
void set_arguments(std::vector<const char*> args) {
    args.insert(args.begin(), "tavrix");
    store_arguments(static_cast<int>(args.size()), const_cast<char**>(args.data()));
}

// The rows show the first plain argument as the source and the second as the destination. Names
// are upper-cased and given default extensions. A missing destination takes the source's base
// name, or OUTPUT when the source has wildcards or is absent. Switches such as -raw or /b, and
// empty arguments, are skipped.
TEST(SelectNames, FromTheCommandLine) {
    const struct {
        std::vector<const char*> args;
        const char* source_ext;
        const char* source;
        const char* dest;
    } cases[] = {
        {{"boom", "-raw"}, "RAW", "BOOM.RAW", "BOOM.SFX"},
        {{"boom.raw", "big", "-raw"}, "RAW", "BOOM.RAW", "BIG.SFX"},
        {{"*.raw", "-raw"}, "RAW", "*.RAW", "OUTPUT.SFX"},
        {{"-raw", "", "/b", "@sounds"}, "RAW", "@SOUNDS.RAW", "@SOUNDS.SFX"},
        {{"a", "b", "c"}, "WAV", "A.WAV", "B.SFX"},
        {{"-append"}, "SFX", "", "OUTPUT.SFX"},
        {{"x.y.z", "out.", "-wav"}, "WAV", "X.Y.Z", "OUT.SFX"},
        // Linux paths: "/" with another "/" or naming what exists is a path, not a switch.
        // Folders stay as typed; the name is upper-cased.
        {{"/home/user/boom.wav", "-wav"}, "WAV", "/home/user/BOOM.WAV", "/home/user/BOOM.SFX"},
        {{"/tmp", "/b", "-wav"}, "WAV", "/TMP.WAV", "/TMP.SFX"},
        {{"Sub\\boom", "../out", "-wav"}, "WAV", "Sub\\BOOM.WAV", "../OUT.SFX"},
    };
    for (const auto& c : cases) {
        set_arguments(c.args);
        select_names(c.source_ext, "SFX");
        EXPECT_STREQ(source_name, c.source) << c.args[0];
        EXPECT_STREQ(dest_name, c.dest) << c.args[0];
    }
    // A 300-character argument must still leave source_name shorter than NAME_SIZE.
    std::string long_arg(300, 'k');
    set_arguments({long_arg.c_str()});
    select_names("RAW", "SFX");
    EXPECT_LT(std::string(source_name).size(), NAME_SIZE);
}

// The list mixes CRLF and LF endings, a line padded with spaces, blank lines and bytes outside
// printable ASCII. Three entries must remain, trimmed and with those bytes dropped. peek_file
// returns the next entry without advancing, and next_file gives null after the last one.
TEST_F(InFolder, IndirectListFile) {
    write("list.txt", "a.raw\r\n b.raw \n\n\n\x01\xff" "c\xe9.raw");
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_file_list("@list.txt"), 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nUsing indirect source file : list.txt");
    EXPECT_STREQ(next_file(), "a.raw");
    EXPECT_STREQ(peek_file(), "b.raw");
    EXPECT_STREQ(next_file(), "b.raw");
    EXPECT_STREQ(next_file(), "c.raw");
    EXPECT_EQ(next_file(), nullptr);

    testing::internal::CaptureStdout();
    // A list file that cannot be opened yields no entries.
    EXPECT_EQ(build_file_list("@missing.txt"), 0);
    testing::internal::GetCapturedStdout();

    std::string many;
    // 600 lines are more than the list keeps; only FILE_LIST_SIZE entries stay, in file order,
    // with entry 511 still n511.raw.
    for (int i = 0; i < 600; ++i) many += "n" + std::to_string(i) + ".raw\n";
    write("many.lst", many);
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_file_list("@many.lst"), FILE_LIST_SIZE);
    testing::internal::GetCapturedStdout();
    EXPECT_STREQ(file_entry(511), "n511.raw");

    write("long.lst", std::string(600, 'x'));  // a name is cut into pieces of 255
    testing::internal::CaptureStdout();
    EXPECT_EQ(build_file_list("@long.lst"), 3);
    testing::internal::GetCapturedStdout();
    // 600 characters split as 255 + 255 + 90, hence three entries with a last one of 90.
    EXPECT_EQ(std::string(file_entry(0)), std::string(255, 'x'));
    EXPECT_EQ(std::string(file_entry(2)), std::string(90, 'x'));
}

// The folder holds three visible plain files, one hidden file, a folder named like a source, and a
// sub folder with one visible and one hidden file. Patterns match names whatever their case.
TEST_F(InFolder, WildcardAndFolderSearch) {
    write("b.raw", "1");
    write("A.RAW", "2");
    write("c.wav", "3");
    write(".hidden.raw", "4");
    fs::create_directory("sub");
    fs::create_directory("dir.raw");
    write("sub/x.raw", "5");
    write("sub/.y.raw", "6");
    // Wildcards find plain files only: no folders, no hidden (dot) files.
    EXPECT_EQ(build_file_list("*.RAW"), 2);
    EXPECT_STREQ(file_entry(0), "A.RAW");
    EXPECT_STREQ(file_entry(1), "b.raw");
    EXPECT_EQ(build_file_list("*.*"), 3);
    // A name typed in full may be a hidden file; a folder is never a source.
    EXPECT_EQ(build_file_list(".HIDDEN.RAW"), 1);
    EXPECT_STREQ(file_entry(0), ".hidden.raw");
    // A backslash works as a separator here as well; nothing exists inside dir.raw, so the count
    // is 0.
    EXPECT_EQ(build_file_list("DIR.RAW\\X.RAW"), 0);
    // A folder lists what it holds; entries keep the folder as it is spelt on the disk.
    const std::pair<const char*, const char*> folders[] = {
        {"SUB", "sub/x.raw"}, {"sub\\", "sub/x.raw"}, {"sub/", "sub/x.raw"}, {"./SUB/", "./sub/x.raw"}};
    for (const auto& [folder, entry] : folders) {
        EXPECT_EQ(build_file_list(folder), 1) << folder;
        EXPECT_STREQ(next_file(), entry) << folder;
    }
    EXPECT_EQ(build_file_list("Sub/*.raw"), 1);
    EXPECT_STREQ(file_entry(0), "sub/x.raw");
    // An absolute path typed in upper case is matched to the lower-case names on disk, and the
    // entry is spelt as on disk.
    EXPECT_EQ(build_file_list((fs::current_path() / "SUB" / "X.RAW").c_str()), 1);
    EXPECT_EQ(std::string(file_entry(0)), (fs::current_path() / "sub" / "x.raw").string());
    EXPECT_EQ(build_file_list("*.xyz"), 0);
    EXPECT_EQ(build_file_list(""), 0);  // an empty source is nothing, not the root folder
    // file_exists ignores case and is false for a folder; same_file treats two spellings of one
    // name as the same file.
    EXPECT_TRUE(file_exists("A.raw"));
    EXPECT_FALSE(file_exists("sub"));
    EXPECT_TRUE(same_file("a.raw", "A.RAW"));
    EXPECT_FALSE(same_file("a.raw", "b.raw"));
}

}  // namespace
