// What every test target shares about the files tests read: skipping when one is not there, and
// test names made from file paths.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>

// Path of a file under the shared test ROM folder (GLOAM_ROMS in the environment overrides it).
inline std::string rom_path(const std::string& relative) {
    const char* dir = std::getenv("GLOAM_ROMS");
    return std::string(dir && *dir ? dir : GLOAM_ROMS_DIR) + "/" + relative;
}

// Ends the test as skipped, naming the file, when a test ROM or other input is not there (a user
// without the shared ROMs still gets a green run).
#define SKIP_IF_MISSING(path)                                                                    \
    do {                                                                                         \
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "test file not found: " << (path);  \
    } while (0)

// A test-name part from a file path: the file's name without folder and extension, every
// character other than a letter or digit made '_'.
inline std::string test_name_from_path(const std::string& path) {
    std::string name = std::filesystem::path(path).stem().string();
    for (char& c : name)
        if (!std::isalnum((unsigned char)c)) c = '_';
    return name;
}
