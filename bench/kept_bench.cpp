// Times the rule-set listing over 32 stored sets of 4 MiB each, read and hashed by a
// store that has not seen them yet, beside sha256sum over the same files; then the
// listing of 1,000 sets of 256 KiB (the store's caps on count and bytes nearly met),
// first by a store that reads them all and then by one that knows them already.
//
//   kept_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sets/sets.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int setCount = 32;

// Sorts its own copy, so the caller's order stays. An even count averages the two middle values:
// for 4 values, indexes 1 and 2. The list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

template <class Work>
double milliseconds(Work&& work) {
    auto start = clock_type::now();
    work();
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Makes the path one shell word. A quote inside it closes the string, adds an escaped quote and
// reopens it: a'b becomes 'a'\''b'.
std::string quoted(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    fs::path folder = fs::temp_directory_path() / ("vesk-kept-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);

    // Random content, so nothing is cheaper to read or hash than a real set.
    std::mt19937_64 random(12345);
    std::string bytes(vesk::sets::maximumSize, '\0');
    std::string command = "sha256sum";
    for (int i = 0; i < setCount; ++i) {
        for (std::size_t j = 0; j + 8 <= bytes.size(); j += 8) {
            std::uint64_t word = random();
            std::copy_n(reinterpret_cast<const char*>(&word), 8, bytes.data() + j);
        }
        bytes.replace(0, 4, std::string("SRS\x01", 4));
        char name[64];
        std::snprintf(name, sizeof name, "geosite-bench-%02d.srs", i);
        std::ofstream(folder / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        command += " " + quoted(folder / name);
    }
    command += " >/dev/null";

    // A store of its own each time, which reads and hashes every file.
    auto freshListing = [](const fs::path& where) {
        vesk::sets::ruleSetStore store;
        store.folder = where.string();
        return store.Kept().size();
    };
    // One round of each first, so both read from the page cache.
    std::size_t listed = freshListing(folder);
    if (listed != setCount || std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "kept_bench: listed %zu of %d sets, or sha256sum failed\n", listed, setCount);
        fs::remove_all(folder);
        return 1;
    }

    std::vector<double> kept, sums;
    for (int run = 0; run < runs; ++run) {
        kept.push_back(milliseconds([&] { listed = freshListing(folder); }));
        sums.push_back(milliseconds([&] { (void)std::system(command.c_str()); }));
    }
    fs::remove_all(folder);

    // 1,000 sets of 256 KiB: 250 MiB, within the caps on count and bytes.
    constexpr int manyCount = 1000;
    fs::path many = folder.string() + "-many";
    fs::create_directories(many);
    std::string small(256 * 1024, '\0');
    for (int i = 0; i < manyCount; ++i) {
        for (std::size_t j = 0; j + 8 <= small.size(); j += 8) {
            std::uint64_t word = random();
            std::copy_n(reinterpret_cast<const char*>(&word), 8, small.data() + j);
        }
        char name[64];
        std::snprintf(name, sizeof name, "geoip-bench-%04d.srs", i);
        std::ofstream(many / name, std::ios::binary).write(small.data(), static_cast<std::streamsize>(small.size()));
    }
    vesk::sets::ruleSetStore known;
    known.folder = many.string();
    std::vector<double> first, again;
    for (int run = 0; run < runs; ++run) first.push_back(milliseconds([&] { listed = freshListing(many); }));
    std::size_t knownListed = known.Kept().size();
    for (int run = 0; run < runs; ++run) again.push_back(milliseconds([&] { knownListed = known.Kept().size(); }));
    fs::remove_all(many);
    if (listed != manyCount || knownListed != manyCount) {
        std::fprintf(stderr, "kept_bench: listed %zu and %zu of %d sets\n", listed, knownListed, manyCount);
        return 1;
    }

    double keptMs = median(kept), sumMs = median(sums);
    double mib = setCount * (vesk::sets::maximumSize / 1048576.0);
    std::printf("%d sets of 4 MiB, median of %d runs\n", setCount, runs);
    std::printf("  Kept:      %8.1f ms  %7.0f MiB/s\n", keptMs, mib / (keptMs / 1000));
    std::printf("  sha256sum: %8.1f ms  %7.0f MiB/s\n", sumMs, mib / (sumMs / 1000));
    std::printf("  Kept / sha256sum: %.2f (goal: at most 1.10) %s\n", keptMs / sumMs,
                keptMs / sumMs <= 1.10 ? "met" : "MISSED");
    std::printf("%d sets of 256 KiB, median of %d runs\n", manyCount, runs);
    std::printf("  first listing (reads and hashes each): %8.1f ms\n", median(first));
    std::printf("  later listing (each set known):        %8.2f ms\n", median(again));
    return 0;
}
