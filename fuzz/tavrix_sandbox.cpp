// tavrix_sandbox.cpp -- fuzz support: whole tavrix runs in a scratch folder, their exits caught
#include "fuzz/tavrix_sandbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "tavrix/report.h"
#include "tavrix/tavrix.h"

// The harness links with --wrap for these calls: the program's calls come here first.
// Exits return to the harness; files outside the scratch folder are refused, whatever
// names the fuzzer finds.
extern "C" {
// Under --wrap each __real_ name reaches the library function itself, so a wrapper calls it to do
// the work once the name has passed the check.
[[noreturn]] void __real_exit(int status);
FILE* __real_fopen(const char* name, const char* mode);
int __real_fclose(FILE* f);
int __real_open(const char* name, int flags, ...);
int __real_rename(const char* from, const char* to);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int __real_link(const char* from, const char* to);
int __real_unlink(const char* name);
[[noreturn]] void __wrap_exit(int status);
FILE* __wrap_fopen(const char* name, const char* mode);
int __wrap_fclose(FILE* f);
int __wrap_open(const char* name, int flags, ...);
int __wrap_rename(const char* from, const char* to);
int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int __wrap_link(const char* from, const char* to);
int __wrap_unlink(const char* name);
}

namespace fs = std::filesystem;

namespace {

// True only while tavrix_run is executing; outside a run every wrapper passes its call straight
// through and exit really ends the process.
bool in_run = false;
jmp_buf run_end;
// Set to -1 before each run, so a run that returns from tavrix_run without calling exit reports
// -1.
int run_status = 0;
std::set<FILE*> open_streams;  // streams the running program opened and has not closed

void remove_scratch_folder();

// The folder goes when the fuzzer ends normally.
fs::path scratch_folder() {
    // The process id in the name keeps fuzzer processes running side by side out of each other's
    // folders.
    static const fs::path folder = fs::temp_directory_path() / ("tavrix_fuzz_" + std::to_string(getpid()));
    static const bool removed_at_exit = std::atexit(remove_scratch_folder) == 0;  // runs before folder's destructor
    (void)removed_at_exit;
    return folder;
}

void remove_scratch_folder() {
    std::error_code ec;
    fs::remove_all(scratch_folder(), ec);
}

void write_file(const fs::path& path, const std::string& bytes) {
    // Creates the parent first, so a name with one folder such as "sub/tick.sfx" can be written.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, since the iterator range is then empty.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void fill_folder(const std::vector<sandbox_file>& files) {
    const fs::path folder = scratch_folder();
    std::error_code ec;
    // Emptying the folder first means a run never sees outputs left by the previous one.
    fs::remove_all(folder, ec);
    fs::create_directories(folder);
    // File names go through the same sanitising as arguments, so a given name cannot land outside
    // the folder.
    for (const sandbox_file& f : files) write_file(folder / sandbox_argument(f.name), f.bytes);
}

// Settings the driver takes as given at start-up, back to their first values.
void reset_program_state() {
    make_backups = true;
    compress_data = false;
    half_rate = 0;
    wav_input = false;
    std::snprintf(header_name, sizeof header_name, "%s", "Tavrix Sound File.");
    sample_type = 2;
    stereo = 1;
    volume = 32767;
    pan = 32768;
    pitch = 0;
    process = 1;
}

// Program output is of no interest and would flood the fuzzer's log.
void silence_stdout() {
    // stdout is redirected only once per process, on the first run.
    static bool done = false;
    if (done) return;
    done = true;
    // Flushing first sends text already buffered to the old stdout rather than into /dev/null.
    std::fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

std::string wav(uint16_t channels, uint16_t bits, const std::string& samples) {
    // Writes the n low bytes of v, least significant first; le(16, 4) gives 0x10 0 0 0.
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
        return s;
    };
    // Bytes per frame: 2 channels of 16 bits give 4, and the byte rate becomes 22050 * 4 = 88200.
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    // 36 is the size of the header after the RIFF size field, not counting the sample bytes.
    return "RIFF" + le(36 + static_cast<uint32_t>(samples.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
           le(channels, 2) + le(22050, 4) + le(22050u * align, 4) + le(align, 2) + le(bits, 2) + "data" +
           le(static_cast<uint32_t>(samples.size()), 4) + samples;
}

std::string ramp(size_t n, int step) {
    std::string s;
    // Bytes 0-7 are i * step, bytes 8-15 are zero, and so on, cut to a char; with step 3 this
    // gives 0, 3, ..., 21, then eight zeros, then 48.
    for (size_t i = 0; i < n; ++i) s += static_cast<char>((i / 8 % 2 ? 0 : 1) * static_cast<int>(i) * step);
    return s;
}

// True when the program may touch the name: inside the scratch folder, no "..".
bool allowed(const char* name) {
    // Outside a run the harness's own file work is never refused.
    if (!in_run) return true;
    std::string_view n(name);
    const std::string root = scratch_folder().string() + "/";
    // An absolute name must start with the folder and a slash; a relative one resolves inside it,
    // because sandbox_run makes the folder the working directory.
    if (!n.empty() && n[0] == '/') {
        if (n.substr(0, root.size()) != root) return false;
        n.remove_prefix(root.size());
    }
    // Checks every '/'-separated part, including the last; "a/../b" is refused because its second
    // part is "..".
    for (size_t start = 0; start <= n.size();) {
        size_t end = n.find('/', start);
        if (end == std::string_view::npos) end = n.size();
        if (n.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

int refuse() {
    // EACCES and -1 form the failure result the wrapped POSIX calls give.
    errno = EACCES;
    return -1;
}

}  // namespace

extern "C" int __wrap_open(const char* name, int flags, ...) {
    // The mode argument is read only when O_CREAT or O_TMPFILE is set, since those are the only
    // cases in which open is passed one.
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return allowed(name) ? __real_open(name, flags, mode) : refuse();
}

extern "C" int __wrap_rename(const char* from, const char* to) {
    return allowed(from) && allowed(to) ? __real_rename(from, to) : refuse();
}

extern "C" int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return allowed(from) && allowed(to) ? __real_renameat2(from_dir, from, to_dir, to, flags) : refuse();
}

extern "C" int __wrap_link(const char* from, const char* to) {
    return allowed(from) && allowed(to) ? __real_link(from, to) : refuse();
}

extern "C" int __wrap_unlink(const char* name) { return allowed(name) ? __real_unlink(name) : refuse(); }

extern "C" void __wrap_exit(int status) {
    // Inside a run, exit becomes a jump back to sandbox_run with the status kept; clearing in_run
    // first lets the cleanup after the jump make ordinary calls.
    if (in_run) {
        in_run = false;
        run_status = status;
        longjmp(run_end, 1);
    }
    __real_exit(status);
}

extern "C" FILE* __wrap_fopen(const char* name, const char* mode) {
    if (!allowed(name)) {
        refuse();
        return nullptr;
    }
    FILE* f = __real_fopen(name, mode);
    // Only streams opened during a run are tracked, so sandbox_run never closes the harness's own
    // streams.
    if (f && in_run) open_streams.insert(f);
    return f;
}

extern "C" int __wrap_fclose(FILE* f) {
    open_streams.erase(f);
    return __real_fclose(f);
}

std::string sandbox_argument(std::string_view text) {
    std::string s(text);
    if (!s.empty() && s[0] == '/') s[0] = '-';  // a switch, as a lone "/name" is
    if (!s.empty() && s[0] == '-') {
        // The switch is replaced by "-b" rather than dropped, so the argument count stays the
        // same.
        if (s.find("play") != std::string::npos) return "-b";
        return s;
    }
    for (char& c : s)
        if (c == '\\' || c == ':') c = '_';
    // The second dot of each ".." becomes '_': "a/../b" turns into "a/._/b", and "..." into "._.".
    for (size_t at; (at = s.find("..")) != std::string::npos;) s[at + 1] = '_';
    // A leading '@' is kept, and any slashes right after it are removed: "@/list.txt" becomes
    // "@list.txt".
    size_t start = s[0] == '@' ? 1 : 0;
    while (s.size() > start && s[start] == '/') s.erase(start, 1);
    return s;
}

int sandbox_run(const std::vector<std::string>& args, const std::vector<sandbox_file>& files) {
    silence_stdout();
    fill_folder(files);
    reset_program_state();
    std::vector<std::string> kept{"tavrix"};
    for (const std::string& a : args) kept.push_back(sandbox_argument(a));
    std::vector<char*> argv;
    // These pointers point into kept's strings, which is never resized after this, so they stay
    // valid for the whole run.
    for (std::string& a : kept) argv.push_back(a.data());
    argv.push_back(nullptr);

    const fs::path home = fs::current_path();
    fs::current_path(scratch_folder());
    run_status = -1;
    in_run = true;
    // setjmp answers 0 on the first pass and 1 when __wrap_exit jumps back, so tavrix_run is
    // entered only once.
    if (setjmp(run_end) == 0) tavrix_run(static_cast<int>(kept.size()), argv.data());
    in_run = false;
    // __real_fclose is used here because the wrapper would erase elements from the set while this
    // loop iterates over it.
    for (FILE* f : open_streams) __real_fclose(f);
    open_streams.clear();
    if (tracked_count() > 0) release_all();
    // Restoring the working directory lets the harness go on resolving its own relative names as
    // before.
    fs::current_path(home);
    return run_status;
}

std::vector<sandbox_file> sandbox_result() {
    std::vector<sandbox_file> files;
    const fs::path folder = scratch_folder();
    // Names are relative to the folder, for example "sub/tick.sfx"; sorting makes the order
    // independent of how the directory is listed.
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files.push_back({fs::relative(e.path(), folder).string(), read_file(e.path())});
    std::sort(files.begin(), files.end(), [](const sandbox_file& a, const sandbox_file& b) { return a.name < b.name; });
    return files;
}

const std::vector<sandbox_file>& sandbox_fixtures() {
    static std::vector<sandbox_file> fixtures;
    // The fixtures are built on the first call only; every later call returns the cached list.
    if (!fixtures.empty()) return fixtures;
    const std::vector<sandbox_file> samples{{"boom.wav", wav(2, 16, ramp(256, 3))},
                                            {"tick.wav", wav(1, 8, ramp(96, 5))},
                                            {"hum.raw", ramp(200, 7)}};
    // The libraries come from tavrix itself, plain and compressed.
    sandbox_run({"boom.wav", "-wav", "-b", "-name:Boom"}, samples);
    std::string boom = read_file(scratch_folder() / "BOOM.SFX");
    // Each run refills the folder, so this wildcard run over both WAV files starts without the
    // first run's BOOM.SFX, which was read just before.
    sandbox_run({"*.wav", "-wav", "-b", "-rle"}, samples);
    std::string tick = read_file(scratch_folder() / "TICK.SFX");
    fixtures = samples;
    fixtures.push_back({"boom.sfx", boom});
    fixtures.push_back({"sub/tick.sfx", tick});
    fixtures.push_back({"sub/hum.raw", ramp(50, 11)});
    fixtures.push_back({"list.txt", "boom.sfx\r\nsub/tick.sfx\r\n"});
    return fixtures;
}

std::vector<std::string> split_input(const uint8_t* data, size_t size, size_t max) {
    // Starts with one empty part, and each NUL byte opens a new one until there are max parts;
    // "a\0b\0c" with max 2 gives {"a", "b"}, and a max of 0 sets no limit.
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] != 0) {
            parts.back() += static_cast<char>(data[i]);
        } else {
            if (parts.size() == max) break;
            parts.emplace_back();
        }
    }
    return parts;
}
