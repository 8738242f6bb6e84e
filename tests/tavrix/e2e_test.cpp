// e2e_test.cpp -- runs the built tavrix in temporary folders on real RAW, WAV and SFX files
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sfx_builder.h"

namespace fs = std::filesystem;

namespace {

// The first line of every run's output; expected outputs are built from it.
const std::string BANNER = "Tavrix sample library compiler and Utilities. Ver 1.8c\n";
const std::string OK_END = "\nCompleted. No errors.\n";

// The banner and the three setting lines; the defaults are what a run without -rle, -b or halving
// prints.
std::string settings(const char* compression = "off.", const char* backups = "be made.",
                     const char* rate = "as loaded.") {
    return BANNER + "\n  ■ Data Compression " + compression + "\n  ■ Backup copies will " + backups +
           "\n  ■ Sample rate " + rate;
}

// Adds the file count line that follows the settings; runs from a list file print a line between
// the two, so those checks use settings() instead.
std::string head(int files, const char* compression = "off.", const char* backups = "be made.",
                 const char* rate = "as loaded.") {
    return settings(compression, backups, rate) + "\n  ■ " + std::to_string(files) + " File(s) To Process.\n";
}

bool ends_with(const std::string& s, const std::string& tail) {
    // The size test comes first, so compare never starts before the beginning of s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct run_result {
    // Exit status, or 1000 plus the signal number when the program was killed, so a killed run
    // never equals an exit code.
    int code;
    std::string out;
};

// Each test gets its own new folder from mkdtemp, removed with everything in it by TearDown.
class Tavrix : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavrix_e2e_XXXXXX";
        // mkdtemp rewrites the X's of tmpl in place, so tmpl must be a writable array; the result
        // is copied into dir_ before tmpl goes out of scope.
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs tavrix in the folder with `args` (shell words) and no input; `prefix` stands
    // before the program in the same shell (limits, signal settings, settings of the
    // environment, or keys piped in).
    run_result run(const std::string& args, const std::string& prefix = "",
                   const std::string& program = TAVRIX_BIN) {
        // The subshell runs prefix first, so a cd or ulimit there affects this run only; exec then
        // replaces the shell with the program, so its status or killing signal reaches pclose.
        // args stay unquoted for the shell to split, which is why wildcards such as '*.raw' are
        // quoted by the caller. Standard error joins the captured output, and standard input is
        // /dev/null unless prefix pipes keys in.
        std::string cmd = "cd '" + dir_.string() + "' && (" + prefix + " exec '" + program + "' " + args +
                          ") 2>&1 </dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        run_result r{-1, ""};
        char buf[4096];
        // Reads until fread returns 0 at the end of the pipe.
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
        int status = pclose(p);
        // pclose gives a wait status, decoded as for waitpid.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        return r;
    }

    void write(const std::string& name, const bytes& content) {
        // Binary mode, so the bytes land as given, with no line-end translation.
        std::ofstream(dir_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    void write_text(const std::string& name, const std::string& text) { write(name, bytes(text.begin(), text.end())); }
    bytes read(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return bytes(std::istreambuf_iterator<char>(in), {});
    }
    bool exists(const std::string& name) { return fs::exists(dir_ / name); }

    // A WAV made by sox; answers its sample data.
    bytes make_wav(const std::string& name, int bits, int channels, const char* seconds = "0.02") {
        // -n with synth makes a 300 to 900 Hz sine sweep at 8000 Hz with the given bits and
        // channels; -D turns dithering off, so no dither noise is added to the samples.
        std::string cmd = std::string("'" SOX_BIN "' -D -n -r 8000 -b ") + std::to_string(bits) + " -c " +
                          std::to_string(channels) + " '" + (dir_ / name).string() + "' synth " + seconds +
                          " sine 300-900 2>/dev/null";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        bytes wav = read(name);
        // The slicing below relies on the plain 44-byte header: "data" at 36, its length at 40 and
        // the samples from 44. This check catches a file laid out any other way.
        EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
        uint32_t n = get_le(wav, 40, 4);
        return bytes(wav.begin() + 44, wav.begin() + 44 + n);
    }

    fs::path dir_;
};

// A hand-made WAV header with the given format fields.
bytes wav_file(uint16_t tag, uint16_t channels, uint16_t align, const bytes& data, uint32_t fmt_length = 16,
               uint32_t data_length = 0xFFFFFFFF) {
    // The rate is fixed at 8000 Hz, the byte rate is 8000 * align and the bits per sample are
    // align * 8 / channels, so float.wav (tag 3, one channel, align 4) claims 32 bits. A
    // fmt_length over 16 adds zero bytes to the fmt chunk. A data_length left at 0xFFFFFFFF writes
    // the real data size, and any other value is written as given: short.wav claims 5000 bytes for
    // 3.
    bytes b;
    put_text(b, "RIFF");
    put_le(b, 36 + static_cast<uint32_t>(data.size()), 4);
    put_text(b, "WAVEfmt ");
    put_le(b, fmt_length, 4);
    put_le(b, tag, 2);
    put_le(b, channels, 2);
    put_le(b, 8000, 4);
    put_le(b, 8000u * align, 4);
    put_le(b, align, 2);
    put_le(b, align * 8u / channels, 2);
    for (uint32_t i = 16; i < fmt_length; ++i) b.push_back(0);
    put_text(b, "data");
    put_le(b, data_length == 0xFFFFFFFF ? static_cast<uint32_t>(data.size()) : data_length, 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Keeps the first keep bytes of each group of group bytes, stopping at out_length. With group 4,
// keep 2 and 1002 bytes, 250 full groups give 500 bytes, and index 1000, the first of the short
// last group, gives the 501st. With group 2, keep 1 and 1001 bytes, the limit of 500 drops index
// 1000.
bytes every(const bytes& in, size_t group, size_t keep, size_t out_length) {
    bytes out;
    for (size_t i = 0; i < in.size() && out.size() < out_length; ++i)
        if (i % group < keep) out.push_back(in[i]);
    return out;
}

// The same usage and exit 0 with no arguments, with "/?", with -h after a source, and with -help
// even beside an operation.
TEST_F(Tavrix, UsageWithoutArgumentsOrWithHelp) {
    const std::string usage =
        "\n  TAVRIX [@]source [destination] [-raw|-wav][switches]]\n  source\tSource file (wild-cards Ok), "
        "[@]source for indirect list file.\n  destination\tDestination file, (ignored unless needed.)\n\n"
        "-RAW\t\tCreate SFX file(s) from RAW file(s).\n-WAV\t\tCreate SFX file(s) from WAV file(s).\n"
        "-APPEND\t\tAppend multiple SFX files into a single file.\n-SPLIT\t\tSplit SFX files into single "
        "files.\n-COMPRESS\tCompress existing SFX files.\n\n-NAME:string\tHeader name, (use '_' as space).\n"
        "-TYPE:number\tSound type, 1=8 bit, 2=16 bit, 3=FM, 4=Aux. {1}.\n-VOL:number\tNormal volume 0 = "
        "low, 32767 = high. {32767}.\n-STEREO:number\t0 = mono, 1 = stereo sound. {1}.\n-PAN:number\tPan "
        "from 0 (left) to 65535 (right), 32768 is centre. {32768}.\n-PITCH:number\tPitch shift 1 to 65535, "
        "(0 = off). {0}.\n-PROC:number\tReal time process flag, (normally 1). {1}.\n\n-PLAY\t\tPlay SFX "
        "file(s)\n-B\t\tDo not create backup copies.\n-RLE\t\tRLE Compress data.\n-HALF8\tHalf sample rate "
        "from 8-bit sample.\n-HALF16\tHalf sample rate from 16-bit sample.\n";
    // "/?" is quoted so the shell does not expand it as a pattern.
    for (const char* args : {"", "'/?'", "x -h", "-help -raw"}) {
        run_result r = run(args);
        EXPECT_EQ(r.code, 0) << args;
        EXPECT_EQ(r.out, BANNER + usage) << args;
    }
}

// The output is named after the source without its extension, upper-cased.
TEST_F(Tavrix, CreateFromRawWithDefaults) {
    bytes raw = random_bytes(1000, 1);
    write("boom.raw", raw);
    run_result r = run("boom -raw");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, head(1) + "\nCreating SFX file(s).\nProcessing file : boom.raw." + OK_END);
    bytes sfx = read("BOOM.SFX");
    // 1000 sample bytes plus 71 bytes of framing, the same 71 that good.SFX carries further down.
    EXPECT_EQ(sfx.size(), 1071u);
    EXPECT_EQ(sfx, sfx_bytes("Tavrix Sound File.", {make_record(raw)}));

    // Again: the first version becomes the backup.
    write("boom.raw", bytes(10, 3));
    // "boom.raw" and "boom" give the same output name, BOOM.SFX.
    r = run("boom.raw -raw");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("\nBackup copy of BOOM.SFX made."), std::string::npos);
    // The backup holds the first run's output byte for byte.
    EXPECT_EQ(read("BOOM.BAK"), sfx);
    EXPECT_EQ(read("BOOM.SFX"), sfx_bytes("Tavrix Sound File.", {make_record(bytes(10, 3))}));
}

TEST_F(Tavrix, CreateWithHalvingAndCompression) {
    // n is the RAW length; group and keep say which bytes of each group the halved sample keeps;
    // rle asks for a compressed record; rate is the printed rate line. When both halving switches
    // are given, the 8-bit one wins whichever comes first.
    const struct {
        const char* switches;
        size_t n;
        size_t group, keep;
        bool rle;
        const char* rate;
    } cases[] = {
        {"-half8", 1000, 2, 1, false, "halved from 8-bit."},
        {"-half16", 1000, 4, 2, false, "halved from 16-bit."},
        {"-half8 -half16", 1001, 2, 1, false, "halved from 8-bit."},
        {"-half16 -half8", 999, 2, 1, false, "halved from 8-bit."},
        // Remainders 2 and 3: the extra byte is the first byte of the last, short group.
        {"-half16", 1002, 4, 2, false, "halved from 16-bit."},
        {"-half16", 1003, 4, 2, false, "halved from 16-bit."},
        {"-rle", 5000, 1, 1, true, "as loaded."},
        {"-rle -half16", 4002, 4, 2, true, "halved from 16-bit."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.switches) + " " + std::to_string(c.n));
        bytes raw = random_bytes(c.n, static_cast<uint32_t>(c.n));
        // Every other 300-byte stretch becomes 0x80: bytes 300 to 599, 900 to 1199, and so on.
        for (size_t i = 0; i < raw.size(); ++i)
            if ((i / 300) % 2) raw[i] = 0x80;  // silences give the codec runs
        write("s.raw", raw);
        // The destination "out" names OUT.SFX, and -b forbids the backup checked at the end.
        run_result r = run(std::string("s out -raw -b ") + c.switches);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, head(1, c.rle ? "on." : "off.", "not be made.", c.rate) +
                             "\nCreating SFX file(s).\nProcessing file : s.raw." + OK_END);
        // A plain run keeps all n bytes; a halving run keeps n / 2 in integer division, so 999
        // bytes give 499.
        bytes kept = every(raw, c.group, c.keep, c.group == 1 ? c.n : c.n / 2);
        ASSERT_EQ(kept.size(), c.group == 1 ? c.n : c.n / 2);
        EXPECT_EQ(read("OUT.SFX"), sfx_bytes("Tavrix Sound File.", {make_record(kept, c.rle)}));
        EXPECT_FALSE(exists("OUT.BAK"));
    }
}

// "Big_Bang_Library" is shown and stored with spaces; -pan:65535 is stored as 65535 but printed as
// -1, the same 16 bits read as signed.
TEST_F(Tavrix, TemplateSwitches) {
    write("t.raw", {1, 2, 3});
    run_result r = run("t -raw -name:Big_Bang_Library -type:1 -stereo:0 -vol:100 -pan:65535 -pitch:256 -proc:0");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, head(1) +
                         "\nHeader name : Big Bang Library.\nType 1.\nStereo 0.\nVolume 100.\nPan -1.\nPitch "
                         "256.\nProcess 0.\nCreating SFX file(s).\nProcessing file : t.raw." + OK_END);
    record_spec rec = make_record({1, 2, 3});
    rec.type = 1;
    rec.stereo = 0;
    rec.volume = 100;
    rec.pan = 65535;
    rec.pitch = 256;
    rec.process = 0;
    EXPECT_EQ(read("T.SFX"), sfx_bytes("Big Bang Library", {rec}));

    // Values keep their low bits; a 40-character name fills the field without a terminator.
    r = run("t -raw -b -type:258 -vol:-1 -pan:32768 -name:" + std::string(40, 'N'));
    // -type:258 prints as Type 2 (258 is 0x102, kept to its low byte), and -pan:32768 prints as
    // -32768 under the same signed reading.
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("\nType 2.\nVolume -1.\nPan -32768."), std::string::npos);
    bytes sfx = read("T.SFX");
    // The 40-character name fills the 32-byte field at offsets 8 to 39 and is cut there.
    EXPECT_EQ(std::string(sfx.begin() + 8, sfx.begin() + 40), std::string(32, 'N'));
    // Offset 40 holds the library's record count, one here.
    EXPECT_EQ(get_le(sfx, 40, 2), 1u);
    // Offset 52 lies inside the first record, which starts at 50, after the 8-byte FXDT header.
    EXPECT_EQ(get_le(sfx, 52, 2), 0xFFFFu);
}

// Each match is written beside its source, keeping the source's own case (a.SFX, B.SFX). The
// header name is built from the upper-cased pattern; -name is printed but, with several files, not
// stored. notes.txt does not match.
TEST_F(Tavrix, WildcardsAndListsNameEachOutputAfterItsSource) {
    bytes a = random_bytes(10, 1), b = random_bytes(20, 2), c = random_bytes(30, 3);
    write("a.raw", a);
    write("B.RAW", b);
    write("c.raw", c);
    write("notes.txt", {1});
    run_result r = run("'*.raw' -raw -name:Ignored");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, head(3) + "\nHeader name : Ignored.\nCreating SFX file(s).\nProcessing file : a.raw."
                               "\nProcessing file : B.RAW.\nProcessing file : c.raw." + OK_END);
    EXPECT_EQ(read("a.SFX"), sfx_bytes("Tavrix: *.RAW", {make_record(a)}));
    EXPECT_EQ(read("B.SFX"), sfx_bytes("Tavrix: *.RAW", {make_record(b)}));
    EXPECT_EQ(read("c.SFX"), sfx_bytes("Tavrix: *.RAW", {make_record(c)}));

    // List lines are trimmed and blank ones skipped, and files are processed in list order, not
    // sorted.
    write_text("sounds.lst", "c.raw\n  a.raw  \n\n");
    r = run("@sounds.lst -raw -b");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, settings("off.", "not be made.") + "\nUsing indirect source file : SOUNDS.LST\n  ■ 2 File(s) "
                     "To Process.\n\nCreating SFX file(s).\nProcessing file : c.raw.\nProcessing file : a.raw." +
                         OK_END);
    // Files from a list take the header name "Tavrix: @" followed by the upper-cased list name.
    EXPECT_EQ(read("a.SFX"), sfx_bytes("Tavrix: @SOUNDS.LST", {make_record(a)}));

    // One name in a list: it is the single source and goes to the destination.
    write_text("one.lst", "b.raw\n");
    // With a single name, the destination names the output and the default header name is used.
    r = run("@one.lst single -raw");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read("SINGLE.SFX"), sfx_bytes("Tavrix Sound File.", {make_record(b)}));
    write_text("gone.lst", "nothere.raw\n");
    // The count line never appears: the error follows right after the list line.
    r = run("@gone.lst -raw");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, settings() + "\nUsing indirect source file : GONE.LST\nERROR(1)! file(s) not found.\n");
}

// type and stereo are what the record must hold. The WAV's bits and channels decide them, over
// -type:4 and -stereo:7, which are only echoed.
TEST_F(Tavrix, CreateFromSoxWavFiles) {
    const struct {
        const char* name;
        int bits, channels;
        uint8_t type, stereo;
    } cases[] = {
        {"m8.wav", 8, 1, 1, 0},
        {"s8.wav", 8, 2, 1, 1},
        {"m16.wav", 16, 1, 2, 0},
        {"s16.wav", 16, 2, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes data = make_wav(c.name, c.bits, c.channels);
        run_result r = run(std::string(c.name) + " out.sfx -wav -b -type:4 -stereo:7");
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, head(1, "off.", "not be made.") + "\nType 4.\nStereo 7.\nCreating SFX file(s)."
                                                           "\nProcessing file : " + c.name + "." + OK_END);
        record_spec rec = make_record(data);
        rec.type = c.type;
        rec.stereo = c.stereo;
        EXPECT_EQ(read("OUT.SFX"), sfx_bytes("Tavrix Sound File.", {rec}));
    }
    // Halving a 16-bit stereo WAV keeps the left sample of every frame, still stereo.
    bytes data = make_wav("s16.wav", 16, 2);
    ASSERT_EQ(run("s16 -wav -half16 -rle").code, 0);
    // A 16-bit stereo frame is 4 bytes, left sample first, so keeping 2 of each 4 keeps the left
    // samples, half the data.
    record_spec rec = make_record(every(data, 4, 2, data.size() / 2), true);
    EXPECT_EQ(read("S16.SFX"), sfx_bytes("Tavrix Sound File.", {rec}));
    // Both -raw and -wav: RAW creation, but the source takes the WAV extension.
    ASSERT_EQ(run("m8 -raw -wav -b").code, 0);
    // The whole of m8.wav, RIFF header included, becomes the sample, because RAW creation takes
    // the file as it is.
    EXPECT_EQ(read("M8.SFX"), sfx_bytes("Tavrix Sound File.", {make_record(read("m8.wav"))}));
}

// Record i holds 50 + 37 * i seeded bytes with every third byte zeroed and pan i * 1000; with
// compressed set, only even-numbered records are compressed. Three samples hold 50, 87 and 124
// bytes.
bytes library(const std::string& name, int first_seed, int samples, bool compressed = false) {
    std::vector<record_spec> recs;
    for (int i = 0; i < samples; ++i) {
        bytes d = random_bytes(50 + static_cast<size_t>(i) * 37, static_cast<uint32_t>(first_seed + i));
        for (size_t k = 0; k < d.size(); k += 3) d[k] = 0;
        recs.push_back(make_record(d, compressed && i % 2 == 0));
        recs.back().pan = static_cast<uint16_t>(i * 1000);
    }
    return sfx_bytes(name, recs);
}

// The FXDT data of an SFX file made by sfx_bytes.
bytes records_of(const bytes& sfx) { return bytes(sfx.begin() + 50, sfx.end() - 4); }

// Appending copies each record byte for byte, compressed or not, under the default header name,
// with the counts added: 3 + 4 gives 7 records.
TEST_F(Tavrix, AppendJoinsRecordsUnderTheTemplateName) {
    bytes one = library("First", 1, 3, true);
    bytes two = library("Second", 10, 4);
    write("one.sfx", one);
    write("two.sfx", two);
    run_result r = run("'*.sfx' -append");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, head(2) + "\nAppending SFX file(s).\nProcessing file : one.sfx.\nProcessing file : two.sfx." +
                         OK_END);
    bytes out = read("OUTPUT.SFX");
    // records_of drops the 50 bytes before the first record and the 4-byte "END " tag.
    bytes records = records_of(one);
    bytes more = records_of(two);
    records.insert(records.end(), more.begin(), more.end());
    bytes expected;
    put_text(expected, "FXHD");
    // 34 is the FXHD content, the 32-byte name field plus the 2-byte count, written big-endian
    // like the FXDT length below.
    put_be(expected, 34);
    bytes nf = name_field("Tavrix Sound File.");
    expected.insert(expected.end(), nf.begin(), nf.end());
    put_le(expected, 7, 2);
    put_text(expected, "FXDT");
    // The FXDT length is the byte size of the joined records.
    put_be(expected, static_cast<uint32_t>(records.size()));
    expected.insert(expected.end(), records.begin(), records.end());
    put_text(expected, "END ");
    EXPECT_EQ(out, expected);

    // Run again: OUTPUT.SFX is now among the inputs. It is neither read nor lost.
    r = run("'*.sfx' -append -name:Again");
    // The old OUTPUT.SFX is backed up first and then skipped as an input, so the records and the
    // size match and only the header name changes.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, head(3) + "\nHeader name : Again.\nAppending SFX file(s).\nBackup copy of OUTPUT.SFX made."
                               "\nProcessing file : one.sfx.\nProcessing file : OUTPUT.SFX.\nSkipping OUTPUT.SFX, "
                               "it is the output file.\nProcessing file : two.sfx." + OK_END);
    EXPECT_EQ(read("OUTPUT.BAK"), out);
    bytes again = read("OUTPUT.SFX");
    ASSERT_EQ(again.size(), out.size());
    EXPECT_EQ(std::string(again.begin() + 8, again.begin() + 13), "Again");
    // From offset 40 on, the count and the records are unchanged.
    EXPECT_TRUE(std::equal(again.begin() + 40, again.end(), out.begin() + 40));

    // An append whose only input is its output refuses before touching anything.
    r = run("output -append");
    // Code 7 with no backup and no write: the last check finds OUTPUT.SFX as it was.
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.out, head(1) + "\nAppending SFX file(s).\nThe only input is the output file OUTPUT.SFX itself."
                               "\nERROR(7)! Error opening input file.\n");
    EXPECT_EQ(read("OUTPUT.SFX"), again);
}

TEST_F(Tavrix, AppendRefusesMoreThanTheFormatCounts) {
    // Two libraries of 20000 empty records each would make 40000, past 32767, so the second one is
    // refused.
    std::vector<record_spec> empty_records(20000, make_record({}));
    bytes big = sfx_bytes("Big", empty_records);
    write("a.sfx", big);
    write("b.sfx", big);
    run_result r = run("'*.sfx' both -append");
    EXPECT_EQ(r.code, 14);
    EXPECT_NE(r.out.find("\nProcessing file : b.sfx.\nWith b.sfx the library would hold more than 32767 samples."
                         "\nERROR(14)! "),
              std::string::npos)
        << r.out;
}

// Each record becomes a file named from the source name, padded to four characters with '_' ("ex"
// gives "ex__"), then the record number in three digits, then a letter that moves from 'a' to 'b'
// with the next source. Each part keeps the source's header name, not -name.
TEST_F(Tavrix, SplitWritesOneFilePerRecord) {
    bytes bike = library("Bikes", 1, 3, true);
    bytes ex = library("Ex", 5, 1);
    write("bike.sfx", bike);
    write("ex.sfx", ex);
    run_result r = run("'*.sfx' -split -name:Unused");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, head(2) + "\nHeader name : Unused.\nSplitting SFX file(s).\nProcessing file : bike.sfx."
                               "\nFile bike000a.SFX written OK.\nFile bike001a.SFX written OK.\nFile bike002a.SFX "
                               "written OK.\nProcessing file : ex.sfx.\nFile ex__000b.SFX written OK." + OK_END);
    bytes records = records_of(bike);
    size_t at = 0;
    // The parts, read in order, must cover the source's records exactly; at reaching
    // records.size() shows nothing is left over.
    for (int k = 0; k < 3; ++k) {
        bytes part = read("bike00" + std::to_string(k) + "a.SFX");
        ASSERT_GT(part.size(), 54u);
        bytes rec = records_of(part);
        EXPECT_TRUE(std::equal(rec.begin(), rec.end(), records.begin() + static_cast<long>(at))) << k;
        at += rec.size();
        EXPECT_EQ(std::string(part.begin() + 8, part.begin() + 13), "Bikes");
        EXPECT_EQ(get_le(part, 40, 2), 1u);
        // Offset 46 is the FXDT length, equal to the record's size in a one-record part.
        EXPECT_EQ(get_be(part, 46), rec.size());
    }
    EXPECT_EQ(at, records.size());
    EXPECT_EQ(records_of(read("ex__000b.SFX")), records_of(ex));

    // Splitting again makes backups of the earlier parts.
    r = run("bike -split");
    EXPECT_NE(r.out.find("\nBackup copy of bike000a.SFX made.\nFile bike000a.SFX written OK."), std::string::npos);
    EXPECT_TRUE(exists("bike000a.BAK"));
}

// The uncompressed 3000-byte silence is reported as compressed and the already compressed record
// as recompressed; each new size is the reference encoding plus 4 bytes.
TEST_F(Tavrix, CompressWithAndWithoutBackups) {
    std::vector<record_spec> recs;
    bytes silence(3000, 0x80);
    recs.push_back(make_record(silence));
    recs.push_back(make_record(random_bytes(500, 4), true));
    bytes lib = sfx_bytes("Engine sounds", recs);
    write("lib.sfx", lib);
    run_result r = run("lib -compress");
    EXPECT_EQ(r.code, 0);
    std::string s2 = std::to_string(reference_rle(random_bytes(500, 4)).size() + 4);
    std::string s1 = std::to_string(reference_rle(silence).size() + 4);
    EXPECT_EQ(r.out, head(1) + "\nCompressing SFX files.\nProcessing file : lib.sfx.\nCompressing sample 1, 3000 "
                               "bytes compressed to " + s1 + " bytes.\nRecompressing sample 2, 500 bytes compressed to " +
                         s2 + " bytes.\nBackup copy of LIB.SFX made.\nFile LIB.SFX written OK.\n" + OK_END);
    recs[0].compressed = true;
    bytes packed = sfx_bytes("Engine sounds", recs);
    // With backups on, the original lib.sfx is kept as LIB.BAK, the result is written as LIB.SFX,
    // and no LIB.TMP is left.
    EXPECT_EQ(read("LIB.SFX"), packed);  // the new file takes the name as the program gives it
    EXPECT_FALSE(exists("lib.sfx"));
    EXPECT_EQ(read("LIB.BAK"), lib);
    EXPECT_FALSE(exists("LIB.TMP"));

    // Compressing again gives the same bytes; with -b no backup is made.
    r = run("lib.sfx -compress -b");
    EXPECT_EQ(r.code, 0);
    // The second run finds both records compressed and produces the same bytes; with -b, the
    // earlier LIB.BAK stays as it was.
    EXPECT_EQ(r.out.find("Backup copy"), std::string::npos);
    EXPECT_EQ(read("LIB.SFX"), packed);
    EXPECT_EQ(read("LIB.BAK"), lib);

    // Several files are each compressed into themselves; a destination goes elsewhere.
    write("two.sfx", library("Two", 3, 2));
    // Without a destination, each match is compressed into its own file: two.sfx becomes two.SFX,
    // and LIB.SFX keeps its bytes.
    r = run("'*.sfx' -compress -b");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("\nProcessing file : LIB.SFX.\nRecompressing sample 1"), std::string::npos);
    EXPECT_NE(r.out.find("\nProcessing file : two.sfx.\nCompressing sample 1"), std::string::npos);
    EXPECT_NE(r.out.find("File two.SFX written OK."), std::string::npos);
    EXPECT_EQ(read("LIB.SFX"), packed);
    write("three.sfx", library("Three", 3, 2));
    // With a destination, the source stays untouched and the result, with both records, goes to
    // PACKED.SFX.
    r = run("three packed -compress");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read("three.sfx"), library("Three", 3, 2));
    bytes p = read("PACKED.SFX");
    EXPECT_EQ(get_le(p, 40, 2), 2u);
    // library("Three", 3, 2) stores no compressed record; byte 9 of the first record is expected
    // to read 1 after the run.
    EXPECT_EQ(p[50 + 9], 1);
}

// A compressed record whose stream stops short of its sample_length is recompressed in
// full, the missing end as silence (zero bytes); one that runs over is cut.
TEST_F(Tavrix, CompressEvensOutStreamsThatDisagreeWithTheirLength) {
    bytes part = random_bytes(50, 77);
    record_spec short_rec = make_record(part, true);
    // A sample_length of 100 for a 50-byte sample, and below, 60 for an 80-byte one.
    short_rec.length_field = 100;
    short_rec.length_set = true;
    record_spec long_rec = make_record(random_bytes(80, 78), true);
    long_rec.length_field = 60;
    long_rec.length_set = true;
    write("odd.sfx", sfx_bytes("Odd", {short_rec, long_rec}));
    run_result r = run("odd -compress -b");
    EXPECT_EQ(r.code, 0);
    // The expected results: the short sample padded with 50 zero bytes to 100, the long one cut to
    // its first 60.
    bytes filled = part;
    filled.resize(100, 0);
    bytes cut = random_bytes(80, 78);
    cut.resize(60);
    std::string s1 = std::to_string(reference_rle(filled).size() + 4);
    std::string s2 = std::to_string(reference_rle(cut).size() + 4);
    // The first line reports 50 bytes, the size before padding, although the new stream encodes
    // all 100.
    EXPECT_NE(r.out.find("\nRecompressing sample 1, 50 bytes compressed to " + s1 + " bytes.\nRecompressing "
                         "sample 2, 60 bytes compressed to " + s2 + " bytes."),
              std::string::npos)
        << r.out;
    // Without backups the file is replaced where it stands, under its own name.
    EXPECT_EQ(read("odd.sfx"), sfx_bytes("Odd", {make_record(filled, true), make_record(cut, true)}));
}

// Each row below runs against these files and must exit with its code and end its output with its
// tail.
TEST_F(Tavrix, NumberedErrors) {
    write("ok.raw", {1, 2});
    write_text("two.lst", "ok.raw\nmissing.raw\n");
    write_text("wavs.lst", "missing.wav\nother.wav\n");
    write("plain.sfx", sfx_bytes("x", {make_record({1})}));
    bytes no_fxdt;
    put_text(no_fxdt, "FXHD");
    put_be(no_fxdt, 34);
    // 42 bytes is the FXHD chunk alone (8-byte chunk header, 32-byte name, 2-byte count), so "END
    // " follows with no FXDT.
    no_fxdt.resize(42);
    put_text(no_fxdt, "END ");
    write("nodata.sfx", no_fxdt);
    bytes empty_fxdt = sfx_bytes("x", {});
    write("empty.sfx", empty_fxdt);
    write("notriff.wav", bytes(60, 'x'));
    // An 18-byte fmt chunk, then tag-2 and tag-3 WAVs, one file cut to 30 bytes inside its header,
    // and one whose data length claims 5000 bytes.
    write("long_fmt.wav", wav_file(1, 1, 1, {1, 2, 3}, 18));
    write("adpcm.wav", wav_file(2, 1, 1, {1, 2, 3}));
    write("float.wav", wav_file(3, 1, 4, {1, 2, 3, 4}));
    bytes whole_wav = wav_file(1, 1, 1, {});
    write("cut.wav", bytes(whole_wav.begin(), whole_wav.begin() + 30));
    write("short.wav", wav_file(1, 1, 1, {1, 2, 3}, 16, 5000));
    write("huge.raw", {});
    fs::resize_file(dir_ / "huge.raw", 0x100000001ull);  // sparse: one byte more than a record counts

    const struct {
        const char* args;
        int code;
        const char* tail;
    } cases[] = {
        {"'*.xyz' -raw", 1, "\nERROR(1)! file(s) not found.\n"},
        {"nothere -raw", 1, "\nERROR(1)! file(s) not found.\n"},
        {"ok -raw -vol:abc", 2,
         "ERROR(24): Expecting a numerical value.\nARG(3): -vol:abc\nHELP: Check the number contains only digits "
         "0-9.\n\nERROR(2)! Bad colour value.\n"},
        {"ok -raw -pitch:", 2, "\nERROR(2)! Bad colour value.\n"},
        {"ok nodir\\\\out -raw", 5, "\nERROR(5)! Error creating output file.\n"},
        {"plain.sfx -raw -b", 5,
         "\nplain.sfx would be both the sample and its SFX file.\nERROR(5)! Error creating output file.\n"},
        {"huge -raw -b", 7, "\nhuge.raw is too long for one sample.\nERROR(7)! Error opening input file.\n"},
        {"@two.lst -raw -b", 7, "\nProcessing file : missing.raw.\nERROR(7)! Error opening input file.\n"},
        {"@wavs.lst -wav -b", 11, "\nProcessing file : missing.wav.\nERROR(11)! Error opening WAV file.\n"},
        {"notriff -wav -b", 12, "\nERROR(12)! Missing or bad RIFF chunk in WAV file.\n"},
        {"long_fmt -wav -b", 12, "\nERROR(12)! Missing or bad RIFF chunk in WAV file.\n"},
        {"cut -wav -b", 12, "\nERROR(12)! Missing or bad RIFF chunk in WAV file.\n"},
        {"short -wav -b", 12,
         "\nThe data of short.wav runs past the end of the file.\nERROR(12)! Missing or bad RIFF chunk in WAV file.\n"},
        {"adpcm -wav -b", 13, "\nERROR(13)! Resave WAV in uncompressed format.\n"},
        {"float -wav -b", 13, "\nERROR(13)! Resave WAV in uncompressed format.\n"},
        {"nodata -split", 14, "\nERROR(14)! Missing or bad RIFF chunk in SFX file.\n"},
        {"empty -compress", 14, "\nERROR(14)! Missing or bad RIFF chunk in SFX file.\n"},
        {"ok.raw -append", 14, "\nERROR(14)! Missing or bad RIFF chunk in SFX file.\n"},
        {"plain -play", 1,  // no key can come from /dev/null
         "\nProcessing file : plain.sfx, 1 sounds.\nPress SPACE to continue, R to repeat, X to exit.\nSound "
         "1.\n\nKeyboard input ended.\n"},
        {"ok -RAW", 1, "\nNothing to do !\n"},
        {"ok", 1, " File(s) To Process.\n\nNothing to do !\n"},  // no operation: every entry counts
    };
    // In "ok nodir\\\\out" the C++ literal holds two backslashes, the unquoted shell word turns
    // them into one, and the program gets a backslash as folder separator toward a missing folder.
    // "-pitch:" with no value fails with code 2 and no report, and "-RAW" in upper case is not an
    // operation.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        run_result r = run(c.args);
        EXPECT_EQ(r.code, c.code);
        // The ASSERT guards the substr below, which would throw on an output shorter than the
        // tail.
        ASSERT_GE(r.out.size(), std::string(c.tail).size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - std::string(c.tail).size()), c.tail) << r.out;
        // A sanitizer report in the output fails the row even when the code and the tail match.
        EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
    }
    EXPECT_EQ(read("plain.sfx"), sfx_bytes("x", {make_record({1})}));  // refused, not overwritten
}

// "small big" first writes BIG.SFX, so the failing run has an earlier version to back up.
TEST_F(Tavrix, WriteFailureKeepsTheEarlierVersionAsBackup) {
    write("big.raw", random_bytes(300000, 8));
    write("small.raw", {1, 2, 3});
    ASSERT_EQ(run("small big -raw").code, 0);
    bytes earlier = read("BIG.SFX");
    // ulimit -f in the prefix limits file size for this run only; the 300000-byte sample goes past
    // the limit, so writing BIG.SFX fails.
    run_result r = run("big -raw", "ulimit -f 64;");  // no trap: the program itself ignores SIGXFSZ
    EXPECT_EQ(r.code, 1);
    const std::string tail =
        "\nBackup copy of BIG.SFX made.\nVULMCORP.00b(0) ERROR!(1001) process Qfile.\nError attempting to write to "
        "a file.\nERROR(1)! file(s) not found.\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(read("BIG.BAK"), earlier);
    EXPECT_FALSE(exists("BIG.SFX"));  // no partial file under the name
    // Exactly big.raw, small.raw and BIG.BAK remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// Every path under the folder (folders end with "/").
std::set<std::string> tree(const fs::path& dir) {
    // Paths are relative, with folders marked by a trailing "/", so a new folder differs from a
    // file of the same name.
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        paths.insert(fs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    return paths;
}

// Names as Linux users type them: the files are read and written where the user meant,
// and named as the program names them. {abs} stands for the test folder's absolute path.
TEST_F(Tavrix, NamesAsLinuxUsersTypeThem) {
    // cwd is the folder under the test folder to start in, or empty for the test folder itself;
    // created lists the paths the run must add, relative to the test folder.
    const struct {
        const char* cwd;
        const char* args;
        int code;
        std::set<std::string> created;
    } cases[] = {
        {"", "{abs}/sub/a.raw -raw", 0, {"sub/A.SFX"}},
        {"", "sub/a.raw -raw", 0, {"sub/A.SFX"}},
        {"", "sub\\\\a -raw", 0, {"sub/A.SFX"}},
        {"", "'sub/*.raw' -raw", 0, {"sub/a.SFX", "sub/b.SFX"}},
        {"", "'{abs}/SUB/*.RAW' -raw", 0, {"sub/a.SFX", "sub/b.SFX"}},
        {"sub", "a.raw ../out -raw", 0, {"OUT.SFX"}},
        {"sub", "'../my.dir/*.raw' -raw", 0, {"my.dir/x.SFX", "my.dir/y.SFX"}},
        {"", "my.dir/x -raw", 0, {"my.dir/X.SFX"}},
        {"", "boom my.dir/out -raw", 0, {"my.dir/OUT.SFX"}},
        {"my.dir", "x.raw .. -raw", 5, {}},  // a folder is no output name
        // The folder dir.raw and the hidden .hidden.raw match *.raw but are not sources:
        // one file, so it goes to the destination (OUTPUT.SFX for a wildcard).
        {"", "'*.raw' -raw", 0, {"OUTPUT.SFX"}},
        {"", ".hidden.raw -raw", 0, {".HIDDEN.SFX"}},
        {"", "BOOM.RAW -raw", 0, {"BOOM.SFX"}},
        {"", "boom -RAW", 1, {}},
        {"", "boom /b -raw", 0, {"BOOM.SFX"}},
        {"sub", "lib -split", 0, {"sub/lib_000a.SFX", "sub/lib_001a.SFX"}},
        {"", "'sub/*.sfx' -split", 0, {"sub/lib_000a.SFX", "sub/lib_001a.SFX"}},
        {"", "sub/lib -compress", 0, {"sub/LIB.SFX", "sub/LIB.BAK"}},
        {"", "'sub/*.sfx' -compress -b", 0, {"OUTPUT.SFX"}},
        {"", "'sub/*.sfx' {abs}/joined -append", 0, {"JOINED.SFX"}},
        {"empty", "-split", 1, {}},  // an empty source is nothing, not the root folder
    };
    const bytes lib = library("Lib", 1, 2);
    for (const auto& c : cases) {
        std::string args = c.args;
        // Only the first {abs} is replaced; no row holds more than one.
        if (size_t at = args.find("{abs}"); at != std::string::npos) args.replace(at, 5, dir_.string());
        SCOPED_TRACE(std::string(c.cwd) + "$ tavrix " + args);
        // Every row starts from the same tree: everything is removed, then the folders and files
        // are made again.
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        // dir.raw is a folder whose name matches *.raw, and empty is an empty folder.
        for (const char* folder : {"sub", "my.dir", "dir.raw", "empty"}) fs::create_directory(dir_ / folder);
        for (const char* raw : {"boom.raw", "sub/a.raw", "sub/b.raw", "my.dir/x.raw", "my.dir/y.raw", ".hidden.raw"})
            write(raw, random_bytes(40, 7));
        write("sub/lib.sfx", lib);
        std::set<std::string> before = tree(dir_);
        // The cd goes in the prefix, inside the subshell, after the cd to the test folder, so a
        // relative cwd is found.
        run_result r = run(args, *c.cwd ? std::string("cd '") + c.cwd + "';" : "");
        EXPECT_EQ(r.code, c.code) << r.out;
        std::set<std::string> created;
        // Paths present before the run are left out, so only new paths count; a file rewritten
        // under its old name is not seen.
        for (const std::string& p : tree(dir_))
            if (!before.count(p)) created.insert(p);
        if (std::string(c.args).find("compress") != std::string::npos) created.erase("sub/lib.sfx");
        EXPECT_EQ(created, c.created) << r.out;
        EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
    }
}

// Names on the disk are shown as they are (UTF-8); the program's own texts stay code
// page 437 shown as UTF-8.
TEST_F(Tavrix, NamesAreShownAsTheyAreOnTheDisk) {
    // The folder and file names hold UTF-8 letters, which the output must show unchanged.
    fs::create_directory(dir_ / "Klänge");
    write("Klänge/bööm.raw", random_bytes(40, 7));
    write("Klänge/zwei.raw", random_bytes(40, 8));
    run_result r = run("'Klänge/*.raw' -raw");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, head(2) + "\nCreating SFX file(s).\nProcessing file : Klänge/bööm.raw.\nProcessing file : "
                               "Klänge/zwei.raw." + OK_END);
    EXPECT_TRUE(exists("Klänge/bööm.SFX"));
}

// Audition started through a symbolic link finds the kit's files beside the real
// program; without a sound device it says so in one line and goes on silently.
TEST_F(Tavrix, AuditionThroughALinkAndWithoutSound) {
    // Two records, so two Sound lines, and two key presses are needed.
    write("plain.sfx", sfx_bytes("x", {make_record({1, 2, 3}), make_record({4})}));
    fs::create_directory(dir_ / "bin");
    // The program is started as bin/tavrix, a link to the built program.
    fs::create_symlink(TAVRIX_BIN, dir_ / "bin" / "tavrix");
    for (const char* driver : {"dummy", "none_here"}) {
        SCOPED_TRACE(driver);
        // printf sends two spaces, one SPACE press per sound. SDL_AUDIODRIVER picks either SDL's
        // dummy driver, which plays nothing, or an unknown name, which gives the one error line.
        run_result r = run("plain -play", std::string("printf '  ' | SDL_AUDIODRIVER=") + driver, "bin/tavrix");
        EXPECT_EQ(r.code, 0) << r.out;
        std::string silent = std::string(driver) == "dummy" ? "" : "\nError : Detection System Failed To Find Hardware";
        EXPECT_EQ(r.out, head(1) + silent + "\nProcessing file : plain.sfx, 2 sounds.\nPress SPACE to continue, R to "
                                            "repeat, X to exit.\nSound 1.\nSound 2.\n" + OK_END);
    }
}

// Folders standing where a backup, an output or the TMP file should go: the run stops
// with code 5 before anything is lost, and says why.
TEST_F(Tavrix, FoldersInTheWayStopTheRunBeforeAnythingIsLost) {
    // Each row puts a folder where the run would write; the run must end with error 5 and leave
    // every file and folder as it was.
    const bytes lib = library("Lib", 1, 2);
    const struct {
        const char* folder;
        const char* args;
        const char* line;
    } cases[] = {
        {"OUT.BAK", "s3 OUT -raw", "\nBackup copy of OUT.SFX could not be made."},
        {"OUT.BK4", "s3 OUT -raw", "\nBackup copy of OUT.SFX could not be made."},
        {"LIB.BAK", "LIB -compress", "\nBackup copy of LIB.SFX could not be made."},
        {"DEST.SFX", "LIB DEST -compress", ""},
        {"DEST.SFX", "LIB DEST -compress -b", ""},
        {"DEST.SFX", "s3 DEST -raw -b", ""},
        {"LIB.TMP", "LIB -compress -b", ""},
        {"LIB.SFX", "'*.sfx' LIB -append", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.folder) + ": " + c.args);
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        write("s3.raw", random_bytes(100, 3));
        write("OUT.SFX", lib);
        // The OUT.BK4 row also has an OUT.BK3 file beside the folder.
        if (std::string(c.folder) == "OUT.BK4") write("OUT.BK3", library("Older", 2, 1));
        // In the LIB.SFX row, that name is the folder itself, so no file is written there.
        if (std::string(c.folder) != "LIB.SFX") write("LIB.SFX", lib);
        fs::create_directory(dir_ / c.folder);
        // Maps each name to its bytes, and each folder to no bytes, so equality shows nothing was
        // added, removed or changed.
        auto folder_now = [&] {
            std::map<std::string, bytes> files;
            for (const auto& e : fs::directory_iterator(dir_))
                files[e.path().filename().string()] = e.is_directory() ? bytes{} : read(e.path().filename().string());
            return files;
        };
        std::map<std::string, bytes> before = folder_now();
        run_result r = run(c.args);
        EXPECT_EQ(r.code, 5);
        EXPECT_TRUE(ends_with(r.out, std::string(c.line) + "\nERROR(5)! Error creating output file.\n")) << r.out;
        size_t backup = r.out.find("\nBackup copy of");  // only ever to say it could not be made
        // When the row has a line, the first "Backup copy of" found must start that line; with an
        // empty line, the comparison over zero characters always holds.
        EXPECT_TRUE(backup == std::string::npos || r.out.compare(backup, std::strlen(c.line), c.line) == 0) << r.out;
        EXPECT_TRUE(folder_now() == before);
    }
}

// A batch that stops at a bad source keeps the outputs it completed and leaves no
// partial one.
TEST_F(Tavrix, BatchStoppingAtABadSourceKeepsWhatItCompleted) {
    // Only bad.wav fails; late.wav comes after it and must never become an SFX file.
    make_wav("good.wav", 8, 1);
    make_wav("late.wav", 8, 1);
    write("bad.wav", bytes(60, 'x'));
    write_text("sounds.lst", "good.wav\nbad.wav\nlate.wav\n");
    const bytes earlier = library("Earlier", 3, 1);
    write("bad.SFX", earlier);
    run_result r = run("@sounds.lst -wav");
    EXPECT_EQ(r.code, 12);
    EXPECT_TRUE(ends_with(r.out, "\nProcessing file : bad.wav.\nBackup copy of bad.SFX made.\nERROR(12)! Missing or bad "
                                 "RIFF chunk in WAV file.\n"))
        << r.out;
    bytes good = read("good.SFX");
    // 0.02 s at 8000 Hz is 160 one-byte mono samples, plus the 71 bytes of framing.
    EXPECT_EQ(good.size(), 71u + 160u);  // 0.02 s of 8-bit mono at 8000 Hz
    // bad.SFX was backed up before its source was found bad, so the earlier library survives as
    // bad.BAK and no bad.SFX is left.
    EXPECT_EQ(read("bad.BAK"), earlier);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bad.BAK", "bad.wav", "good.SFX", "good.wav", "late.wav", "sounds.lst"}));
}

// Libraries whose records lie about their lengths end with a clear error, and no
// sanitizer report, in every operation that reads records.
TEST_F(Tavrix, CorruptLibrariesEndWithClearErrors) {
    // Offset 41 is the high byte of the little-endian count at 40, so 0x80 makes the count
    // negative. Bytes 50 + 13 to 50 + 16 hold the first record's sample_length, and 50 + 17 to 50
    // + 20 its stream length, as set up further down. So 0x7F in byte 50 + 20 claims about 2 GB,
    // and 0xFF 0x7F at 40 claims 32767 records.
    const bytes good = library("Good", 1, 3, true);
    const bytes raw = sfx_bytes("x", {make_record(bytes(20, 1))});
    const bytes packed = sfx_bytes("x", {make_record(bytes(20, 1), true)});
    auto patched = [](bytes b, size_t at, const bytes& put) {
        std::copy(put.begin(), put.end(), b.begin() + static_cast<long>(at));
        return b;
    };
    auto cut = [](const bytes& b, size_t length) { return bytes(b.begin(), b.begin() + static_cast<long>(length)); };
    const std::string past_end = " runs past the end of the file.\nERROR(14)! Missing or bad RIFF chunk in SFX file.\n";
    // Each case runs through -append, -split and -compress, and must end with code 14, its message
    // and no sanitizer report.
    const struct {
        const char* name;
        bytes content;
        std::string says;
    } cases[] = {
        // A header cut short, or with a negative count, is refused before any record.
        {"headercut", cut(good, 30), "\nThe header of headercut.sfx is damaged.\nERROR(14)! "},
        {"negative", patched(good, 41, {0x80}), "\nThe header of negative.sfx is damaged.\nERROR(14)! "},
        {"cut", cut(good, good.size() / 2), past_end},
        {"rawhuge", patched(raw, 50 + 13, {0xFF, 0xFF, 0xFF, 0xFF}), past_end},
        {"streamhuge", patched(packed, 50 + 20, {0x7F}), past_end},  // stream length far past the end
        {"counthuge", patched(raw, 40, {0xFF, 0x7F}), past_end},     // 32767 records claimed
    };
    for (const auto& c : cases) write(std::string(c.name) + ".sfx", c.content);
    for (const auto& c : cases) {
        for (const char* op : {"-append", "-split", "-compress"}) {
            SCOPED_TRACE(std::string(c.name) + " " + op);
            run_result r = run(std::string(c.name) + " dest.sfx -b " + op);
            EXPECT_EQ(r.code, 14) << r.out;
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
        }
    }
    // Only compress decodes: a sample_length of about 4 GB for a tiny stream cannot be right.
    bytes length_huge = sfx_bytes("x", {make_record(bytes(20, 1), true)});
    // Byte 50 + 16 is the top byte of the 4-byte sample_length, so 0xF0 makes it at least
    // 0xF0000000, about 4 GB, while the stream stays tiny.
    length_huge[50 + 16] = 0xF0;
    write("lengthhuge.sfx", length_huge);
    run_result lr = run("lengthhuge -compress");
    EXPECT_EQ(lr.code, 14);
    EXPECT_NE(lr.out.find("\nSample 1 of lengthhuge.sfx has a bad length.\nERROR(14)!"), std::string::npos)
        << lr.out;
    // The file is refused before any write and keeps its bytes.
    EXPECT_EQ(read("lengthhuge.sfx"), length_huge);
}

// A record asking for a 4 GB buffer inside a big (sparse) file: the allocation is
// refused and reported, not a crash.
TEST_F(Tavrix, RefusedAllocationIsReported) {
    // The first record is cut after its 17th byte, its sample_length is set to 0xFFFFFFFF, and a
    // 70 MiB (73400320-byte) stream length is appended. resize_file then extends the file with a
    // hole, long enough to hold that stream plus 4 bytes.
    bytes head_part = sfx_bytes("x", {make_record(bytes(1, 1), true)});
    head_part.resize(50 + 17);
    head_part[50 + 13] = head_part[50 + 14] = head_part[50 + 15] = head_part[50 + 16] = 0xFF;
    const uint32_t stream = 70u * 1024 * 1024;
    put_le(head_part, stream, 4);
    write("huge.sfx", head_part);
    fs::resize_file(dir_ / "huge.sfx", head_part.size() + stream + 4);
    run_result r = run("huge -compress -b");
    // The failed allocation is reported, the run ends with code 1, and huge.sfx remains.
    EXPECT_EQ(r.code, 1);
    const std::string tail =
        "\nVULMCORP.00b(0) SYSTEM!(8) process Sys.\nMemory allocation error, creating new vector.\nERROR(1)! file(s) "
        "not found.\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_TRUE(exists("huge.sfx"));
}

// A whole working session, compared with a checked-in listing. Set TAVRIX_UPDATE_GOLDEN=1
// to rewrite the listing after a deliberate change, then review it with git diff.
TEST_F(Tavrix, SessionListingMatchesGolden) {
    // The sox inputs are 0.05 s of 16-bit mono and 0.03 s of 8-bit stereo.
    make_wav("boom.wav", 16, 1, "0.05");
    make_wav("engine.wav", 8, 2, "0.03");
    bytes quiet(3000, 0x80);
    // Puts 400 non-silent bytes in the middle of 3000 bytes of 0x80; i * 7 wraps to its low byte.
    for (size_t i = 1000; i < 1400; ++i) quiet[i] = static_cast<uint8_t>(i * 7);
    write("quiet.raw", quiet);
    write_text("list.txt", "quiet.raw\n");
    std::string listing;
    // Each step works on what the earlier ones left, so the order matters. The WAVs and the horn
    // become SFX files, which are joined into SOUNDS.SFX, compressed and split; the last step runs
    // -raw on the name sounds.
    const char* steps[] = {
        "'*.wav' -wav -rle",
        "@list.txt horn -raw -half8 -vol:20000 -pan:0 -name:Horn",
        "'*.sfx' sounds -append -name:Session_library",
        "sounds -compress",
        "sounds -split -b",
        "sounds -raw",
    };
    for (const char* step : steps) {
        run_result r = run(step);
        listing += std::string("$ tavrix ") + step + "\n" + r.out + "[exit " + std::to_string(r.code) + "]\n";
    }
    listing += "$ ls\n";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The listing ends with every file's name and size in sorted order, so a changed output size
    // shows up.
    for (const std::string& n : names) listing += n + " " + std::to_string(fs::file_size(dir_ / n)) + "\n";

    const fs::path golden = fs::path(TAVRIX_GOLDEN_DIR) / "session.txt";
    // Writing before reading makes an update run always pass; only normal runs really compare.
    if (std::getenv("TAVRIX_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << listing;
    std::ifstream in(golden, std::ios::binary);
    std::string expected((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(listing, expected);
}

}  // namespace
