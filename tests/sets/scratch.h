#pragma once
// Test helpers: a scratch folder of the test's own, and whole-file reads and writes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

#include "sets/digest.h"

namespace vesk::sets::testing {

inline std::string utf8(const std::filesystem::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path pathOf(const std::string& utf8Text) {
    return std::filesystem::path(std::u8string(utf8Text.begin(), utf8Text.end()));
}

// A fresh empty folder under the system's temporary folder, removed with all its
// content at the end of the test.
struct scratchFolder {
    std::filesystem::path path;

    scratchFolder() {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string leaf = std::string("vesk-sets-") + (info ? info->name() : "x") + "-" + std::to_string(counter++) +
                           "-" + std::to_string(std::random_device{}());
        path = std::filesystem::temp_directory_path() / leaf;
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~scratchFolder() {
        std::error_code ec;
        std::filesystem::permissions(path, std::filesystem::perms::all, ec);
        std::filesystem::remove_all(path, ec);
    }
    scratchFolder(const scratchFolder&) = delete;
    scratchFolder& operator=(const scratchFolder&) = delete;
};

// Sets a variable of this process's environment, which children inherit, while it
// lives.
struct environmentSwitch {
    std::string name;
    environmentSwitch(std::string variable, const std::string& value) : name(std::move(variable)) {
#ifdef _WIN32
        _putenv_s(name.c_str(), value.c_str());
#else
        ::setenv(name.c_str(), value.c_str(), 1);
#endif
    }
    ~environmentSwitch() {
#ifdef _WIN32
        _putenv_s(name.c_str(), "");
#else
        ::unsetenv(name.c_str());
#endif
    }
    environmentSwitch(const environmentSwitch&) = delete;
    environmentSwitch& operator=(const environmentSwitch&) = delete;
};

inline void put(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << utf8(path);
}

inline std::string get(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A rule-set file of `size` bytes (at least 4): the header with `version`, then a
// repeating filler that differs between `seed`s.
inline std::string ruleSetFile(std::size_t size, unsigned char version = 1, char seed = 'a') {
    std::string bytes = "SRS";
    bytes.push_back(static_cast<char>(version));
    for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<char>(seed + i % 7));
    bytes.resize(size);
    return bytes;
}

inline std::string digestOf(std::string_view bytes) {
    std::string text;
    Error e = digestText(bytes, text);
    EXPECT_FALSE(e) << e.text;
    return text;
}

}  // namespace vesk::sets::testing
