// names_fuzz.cpp -- libFuzzer: DOS names and wildcard searches over a folder tree of awkward names
#include <fnmatch.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "platform/files.h"

// Input: byte 0 = the attributes asked of the search, byte 1 = the room given for the
// host name, the rest = a name, used both as a DOS name and as a search pattern. The
// names stay inside the tree (no absolute name, drive or ".."). A search in the tree's
// top folder must answer exactly the names a shell pattern match finds.
namespace fs = std::filesystem;

namespace {

const fs::path& tree() {
    static const fs::path root = fs::temp_directory_path() / ("names_fuzz_" + std::to_string(getpid()));
    return root;
}

void remove_tree() {
    std::error_code ec;
    fs::remove_all(tree(), ec);
}

void make_tree() {
    const fs::path& root = tree();
    fs::remove_all(root);
    std::atexit(remove_tree);
    for (const char* folder : {"sub", "SUB2", "Sub/Deeper", ".dotdir"}) fs::create_directories(root / folder);
    const std::string long_name(200, 'x');
    for (const std::string& name : std::initializer_list<std::string>{"Boom.WAV", "boom.wav", "README", ".hidden.sfx", "a.b.c", "noext", "ends.",
                                   "sub/Tick.SFX", "Sub/Deeper/LIST.TXT", "SUB2/x.raw", "space name.sfx",
                                   long_name + ".sfx", long_name + "y", "\xE9t\xE9.wav"})
        std::ofstream(root / name) << name;
}

std::string inside_tree(std::string name) {
    for (char& c : name)
        if (c == '\\' || c == ':') c = '/';
    for (size_t at; (at = name.find("..")) != std::string::npos;) name[at + 1] = '_';
    while (!name.empty() && name[0] == '/') name.erase(0, 1);
    return name;
}

// The names a search of the top folder must find.
std::set<std::string> expected(const std::string& pattern, unsigned attrib) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(tree())) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.' && !(attrib & A_HIDDEN)) continue;
        if (e.is_directory() && !(attrib & A_SUBDIR)) continue;
        bool match = fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
        const size_t n = pattern.size();
        if (!match && n >= 2 && pattern.compare(n - 2, 2, ".*") == 0 && name.find('.') == std::string::npos)
            match = fnmatch(pattern.substr(0, n - 2).c_str(), name.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
        if (match) names.insert(name);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        make_tree();
        ready = true;
    }
    if (size < 2) return 0;
    const unsigned attrib = data[0] & (A_HIDDEN | A_SYSTEM | A_SUBDIR);
    const size_t room = data[1] * 2u + 1;
    const std::string name = inside_tree(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
    if (name.find('\0') != std::string::npos) return 0;

    const fs::path home = fs::current_path();
    fs::current_path(tree());
    // Exactly `room` bytes, so that writing past them is caught.
    std::unique_ptr<char[]> host(new char[room]);
    if (dos_host_path(name.c_str(), host.get(), room) && std::strlen(host.get()) >= room) __builtin_trap();

    find_t f;
    std::set<std::string> found;
    for (int rc = dos_findfirst(name.c_str(), attrib, &f); rc == 0 && found.size() < 64; rc = dos_findnext(&f)) {
        const std::string got = f.name;
        if (got.empty() || got == "." || got == ".." || got.find('/') != std::string::npos) __builtin_trap();
        if (!found.insert(got).second) __builtin_trap();  // each name once
    }
    dos_findclose(&f);
    dos_findclose(&f);
    dos_getattr(name.c_str());
    if (name.find('/') == std::string::npos && name.find('[') == std::string::npos && found != expected(name, attrib))
        __builtin_trap();
    fs::current_path(home);
    return 0;
}
