// fault_test.cpp -- tavrix runs whose file calls fail: every step in turn, a full disk,
// a file size limit; nothing is lost and no failure is reported as success
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sfx_builder.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct run_result {
    int code;  // exit status, or 1000 + signal
    std::string out;
};

// Runs tavrix in `dir` with `args` and extra environment settings, standard output and
// error together, no input. A positive `file_limit` sets RLIMIT_FSIZE with SIGXFSZ at
// its default, as a plain shell leaves it.
run_result run_tavrix(const fs::path& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}, rlim_t file_limit = 0) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, "pipe failed"};
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        if (file_limit > 0) {
            rlimit limit{file_limit, file_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_DFL);
        }
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
        envs.insert(envs.end(), env.begin(), env.end());
        std::vector<char*> envp, argv{const_cast<char*>(TAVRIX_BIN)};
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execve(TAVRIX_BIN, argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    run_result r{-1, ""};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 1000) == 0) {
            if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
            continue;
        }
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return r;
}

void write_file(const fs::path& p, const bytes& b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bytes library(const std::string& name, uint32_t seed, int samples) {
    std::vector<record_spec> recs;
    for (int i = 0; i < samples; ++i) {
        bytes d = random_bytes(300 + static_cast<size_t>(i) * 77, seed + static_cast<uint32_t>(i));
        for (size_t k = 0; k < d.size(); k += 2) d[k] = 0x80;
        recs.push_back(make_record(d, i % 2 == 1));
    }
    return sfx_bytes(name, recs);
}

// Every entry of a folder: name -> content ("<folder>" for a folder).
using snapshot = std::map<std::string, std::string>;

snapshot take(const fs::path& dir) {
    snapshot s;
    for (const auto& e : fs::directory_iterator(dir))
        s[e.path().filename().string()] = e.is_directory() ? "<folder>" : read_file(e.path());
    return s;
}

// Names that are missing, extra or different in `after`; empty when the folders agree.
std::string differences(const snapshot& after, const snapshot& expected) {
    std::string d;
    for (const auto& [name, content] : expected) {
        auto it = after.find(name);
        if (it == after.end()) d += " missing " + name;
        else if (it->second != content) d += " changed " + name;
    }
    for (const auto& [name, content] : after)
        if (!expected.count(name)) d += " extra " + name;
    return d;
}

// Sources, earlier outputs and their backups, for every operation.
void make_fixture(const fs::path& d) {
    fs::remove_all(d);
    fs::create_directories(d);
    write_file(d / "a.raw", random_bytes(2000, 1));
    write_file(d / "b.raw", random_bytes(3000, 2));
    write_file(d / "a.SFX", library("Old a", 3, 1));
    write_file(d / "a.BAK", library("Older a", 4, 1));
    write_file(d / "one.sfx", library("One", 5, 3));
    write_file(d / "two.sfx", library("Two", 9, 2));
    write_file(d / "LIB.SFX", library("Lib", 12, 4));
    write_file(d / "LIB.BAK", library("Lib before", 20, 2));
    write_file(d / "LIB.BK0", library("Lib long ago", 30, 1));
    write_file(d / "one000a.SFX", library("Old part", 40, 1));
}

// What must hold after a run that may have failed, against the folder before the run
// and after the same run without faults. Answers the first thing that does not hold.
std::string check_run(const run_result& r, const snapshot& before, const snapshot& reference,
                      const snapshot& after, bool deletes_refused) {
    const std::string ok_end = "\nCompleted. No errors.\n";
    bool success = r.code == 0;
    if (success != (r.out.size() >= ok_end.size() && r.out.compare(r.out.size() - ok_end.size(), ok_end.size(), ok_end) == 0))
        return "exit status and completion message disagree";
    if (success) {
        std::string d = differences(after, reference);
        return d.empty() ? "" : "success, but unlike a run without faults:" + d;
    }
    if (r.code >= 1000) return "killed by signal " + std::to_string(r.code - 1000);
    // The run ends with its numbered error line.
    std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    std::string want = "ERROR(" + std::to_string(r.code) + ")! ";
    if (last.compare(0, want.size(), want) != 0) return "last line is not " + want + ": " + last;

    std::set<std::string> contents_before;
    for (const auto& [name, content] : before) contents_before.insert(content);
    std::set<std::string> contents_after;
    for (const auto& [name, content] : after) {
        contents_after.insert(content);
        auto ref = reference.find(name);
        bool known = before.count(name) || ref != reference.end();
        if (!known && !deletes_refused) return "stray file " + name;
        if (!known) continue;  // a temporary file nothing could delete
        bool complete = ref != reference.end() && ref->second == content;
        if (!complete && !contents_before.count(content)) return "partial or wrong file " + name;
    }
    // An earlier file may only be gone where a completed output replaced it (with -b).
    for (const auto& [name, content] : before) {
        auto now = after.find(name), ref = reference.find(name);
        bool replaced = now != after.end() && ref != reference.end() && now->second == ref->second;
        if (!contents_after.count(content) && !replaced) return "the earlier " + name + " is lost";
    }
    return "";
}

struct scenario {
    const char* title;
    std::vector<std::string> args;
};

void PrintTo(const scenario& s, std::ostream* os) { *os << s.title; }

const scenario scenarios[] = {
    {"create", {"*.raw", "-raw"}},
    {"create -b", {"*.raw", "-raw", "-b"}},
    {"create one", {"b.raw", "a.sfx", "-raw"}},
    {"append", {"*.sfx", "LIB", "-append"}},
    {"append -b", {"*.sfx", "LIB", "-append", "-b"}},
    {"split", {"one", "-split"}},
    {"split -b", {"one", "-split", "-b"}},
    {"compress", {"LIB", "-compress"}},
    {"compress -b", {"LIB", "-compress", "-b"}},
    {"compress all", {"*.sfx", "-compress"}},
    {"compress all -b", {"*.sfx", "-compress", "-b"}},
};

class FaultCampaign : public testing::TestWithParam<scenario> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavrix_fault_XXXXXX";
        base_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(base_); }
    fs::path base_;
};

// The k-th write, flush, close, open, link, rename or unlink fails, once or from then on,
// for k from 1 until a run needs no more than k - 1 such calls.
TEST_P(FaultCampaign, EveryStepFailsInTurn) {
    const scenario& s = GetParam();
    fs::path dir = base_ / "run";
    make_fixture(dir);
    snapshot before = take(dir);
    run_result clean = run_tavrix(dir, s.args);
    ASSERT_EQ(clean.code, 0) << clean.out;
    snapshot reference = take(dir);
    ASSERT_NE(reference, before);

    const std::string log = (base_ / "fault.log").string();
    int runs = 0;
    // On a file system without the no-replace rename, renames go by link and unlink.
    const std::vector<std::pair<const char*, bool>> kinds = {
        {"write", false}, {"flush", false},  {"close", false}, {"open", false},  {"link", false},
        {"rename", false}, {"unlink", false}, {"link", true},  {"rename", true}, {"unlink", true}};
    for (const auto& [kind, old_fs] : kinds) {
        for (const char* mode : {"once", "always"}) {
            for (int k = 1; k <= 400; ++k) {
                make_fixture(dir);
                fs::remove(log);
                std::vector<std::string> env = {"LD_PRELOAD=" FAULT_SHIM, std::string("FAULT_KIND=") + kind,
                                                "FAULT_AT=" + std::to_string(k), std::string("FAULT_MODE=") + mode,
                                                "FAULT_LOG=" + log};
                if (old_fs) env.push_back("FAULT_OLD_FS=1");
                run_result r = run_tavrix(dir, s.args, env);
                ++runs;
                long calls = -1, failures = -1;
                if (FILE* f = std::fopen(log.c_str(), "r")) {
                    if (std::fscanf(f, "%ld %ld", &calls, &failures) != 2) calls = -1;
                    std::fclose(f);
                }
                ASSERT_GE(calls, 0) << "the fault shim was not loaded";
                bool deletes_refused = std::string(kind) == "unlink" && std::string(mode) == "always";
                std::string problem = check_run(r, before, reference, take(dir), deletes_refused);
                ASSERT_EQ(problem, "") << s.title << ": " << kind << (old_fs ? " (old file system) " : " ") << mode
                                       << " k=" << k << "\n" << r.out;
                if (failures == 0) break;  // no call was failed: every step has had its turn
            }
        }
    }
    std::printf("%s: %d runs\n", s.title, runs);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultCampaign, testing::ValuesIn(scenarios),
                         [](const testing::TestParamInfo<scenario>& param_info) {
                             std::string name;
                             for (const char* c = param_info.param.title; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

class Faults : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavrix_faults_XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

const std::string WRITE_FAILED =
    "\nVULMCORP.00b(0) ERROR!(1001) process Qfile.\nError attempting to write to a file.\nERROR(1)! file(s) not found.\n";

// Over the file size limit the write fails and is reported; the program is not killed.
TEST_F(Faults, FileSizeLimitIsAWriteFailure) {
    bytes earlier = library("Earlier", 1, 2);
    write_file(dir_ / "big.raw", random_bytes(300000, 8));
    for (const char* backups : {"", "-b"}) {
        SCOPED_TRACE(backups);
        write_file(dir_ / "BIG.SFX", earlier);
        fs::remove(dir_ / "BIG.BAK");
        std::vector<std::string> args{"big", "-raw"};
        if (*backups) args.push_back(backups);
        run_result r = run_tavrix(dir_, args, {}, 64 * 1024);
        EXPECT_EQ(r.code, 1);
        EXPECT_TRUE(ends_with(r.out, WRITE_FAILED)) << r.out;
        snapshot after = take(dir_);
        if (*backups) {
            EXPECT_EQ(after.size(), 2u);
            EXPECT_TRUE(after["BIG.SFX"] == std::string(earlier.begin(), earlier.end()));
        } else {
            EXPECT_NE(r.out.find("\nBackup copy of BIG.SFX made."), std::string::npos);
            EXPECT_EQ(after.size(), 2u);  // big.raw and the backup: no partial BIG.SFX
            EXPECT_TRUE(after["BIG.BAK"] == std::string(earlier.begin(), earlier.end()));
        }
    }
}

// A real full disk: a small tmpfs mounted in a mount namespace of the test's own.
TEST_F(Faults, FullDiskKeepsTheLibrary) {
    fs::path stage = dir_ / "stage", mount = dir_ / "mnt", result = dir_ / "result";
    for (const auto& [args, output] : std::vector<std::pair<std::string, std::string>>{
             {"LIB -compress", "LIB.SFX"}, {"LIB -compress -b", "LIB.SFX"},
             {"\"*.SFX\" OUT -append", "OUT.SFX"}, {"big -raw", "BIG.SFX"}, {"big -raw -b", "BIG.SFX"}}) {
        SCOPED_TRACE(args);
        for (const fs::path& p : {stage, mount, result}) {
            fs::remove_all(p);
            fs::create_directories(p);
        }
        // 380 KB on a 512 KB disk; each output needs more than what is left. The library is
        // incompressible: its compressed form is larger.
        bytes lib = random_bytes(200000, 3);
        write_file(stage / "LIB.SFX", sfx_bytes("Lib", {make_record(lib)}));
        write_file(stage / "big.raw", random_bytes(160000, 4));
        write_file(stage / "BIG.SFX", sfx_bytes("Big", {make_record(random_bytes(20000, 5))}));
        snapshot before = take(stage);
        std::string cmd = "unshare -rm sh -c 'mount -t tmpfs -o size=512k tmpfs \"$0\" || exit 77; "
                          "cp -a \"$1\"/. \"$0\"/ && cd \"$0\" && \"$3\" " + std::string(args) +
                          " >\"$2\"/../out.txt 2>&1; echo $? >\"$2\"/../code.txt; cp -a \"$0\"/. \"$2\"/' '" +
                          mount.string() + "' '" + stage.string() + "' '" + result.string() + "' '" TAVRIX_BIN "' 2>/dev/null";
        int status = std::system(cmd.c_str());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "no mount namespace here";
        std::string out = read_file(dir_ / "out.txt");
        EXPECT_EQ(read_file(dir_ / "code.txt"), "1\n") << out;
        EXPECT_TRUE(ends_with(out, WRITE_FAILED)) << out;
        snapshot expected = before;
        if (before.count(output) && !fs::exists(result / output)) {  // moved to its backup first
            expected.erase(output);
            expected[output.substr(0, output.size() - 3) + "BAK"] = before[output];
        }
        EXPECT_EQ(differences(take(result), expected), "");
    }
}

}  // namespace
