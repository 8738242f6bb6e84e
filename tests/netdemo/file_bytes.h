// file_bytes.h -- test helpers: a whole file written or read as bytes
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

inline void write_file(const std::string& p, const std::string& bytes) {
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& p) {
    std::string bytes;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
        for (int c; (c = std::fgetc(f)) != EOF;) bytes += static_cast<char>(c);
        std::fclose(f);
    }
    return bytes;
}
