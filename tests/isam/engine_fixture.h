// A table on the in-memory engine for the update's tests: 12-byte records, a unique key of
// bytes 0-1 and 6 and a non-unique key of bytes 3-4, key bytes from a four-letter alphabet so
// that unique images collide often; helpers that rebuild the indexes from the records, and
// read back the log.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "memory_engine.h"

namespace isam_test {

constexpr std::uint32_t record_length = 12;
constexpr std::uint32_t table_records = 40;
constexpr std::uint32_t ample_space = 1u << 30;

inline const std::vector<key_definition>& test_keys() {
    static const std::vector<key_definition> keys = {
        {{{0, 2}, {6, 1}}, true},
        {{{3, 2}}, false},
    };
    return keys;
}

inline bool is_key_byte(std::uint32_t offset) {
    return offset <= 1 || offset == 3 || offset == 4 || offset == 6;
}

inline char random_byte(std::mt19937& random, std::uint32_t offset) {
    if (is_key_byte(offset)) return "abcd"[random() % 4];
    return static_cast<char>('a' + random() % 26);
}

inline std::string random_record(std::mt19937& random) {
    std::string record(record_length, '\0');
    for (std::uint32_t offset = 0; offset < record_length; ++offset)
        record[offset] = random_byte(random, offset);
    return record;
}

// Each byte replaced by a fresh one with probability 1/4, so keys often stay as they were.
inline std::string mutated(const std::string& record, std::mt19937& random) {
    std::string result = record;
    for (std::uint32_t offset = 0; offset < record_length; ++offset)
        if (random() % 4 == 0) result[offset] = random_byte(random, offset);
    return result;
}

inline const unsigned char* bytes(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The index a key must hold for these records, built from scratch.
inline std::vector<std::string> rebuilt_index(const std::vector<std::string>& records,
                                              const key_definition& key) {
    std::vector<std::string> images;
    for (const std::string& record : records) {
        std::string image;
        for (const key_segment& segment : key.segments)
            image += record.substr(segment.offset, segment.length);
        images.push_back(image);
    }
    std::sort(images.begin(), images.end());
    return images;
}

inline ::testing::AssertionResult indexes_match_records(const table_snapshot& snapshot) {
    for (std::size_t key = 0; key < test_keys().size(); ++key) {
        if (snapshot.indexes[key] != rebuilt_index(snapshot.records, test_keys()[key]))
            return ::testing::AssertionFailure()
                   << "index of key " << key << " differs from its records' images";
    }
    return ::testing::AssertionSuccess();
}

struct logged_update {
    log_header header;
    std::string record;
};

// Every log record written to `fd` so far.
inline std::vector<logged_update> read_log(int fd) {
    std::vector<logged_update> log;
    std::string contents;
    char buffer[4096];
    off_t offset = 0;
    for (ssize_t got; (got = pread(fd, buffer, sizeof buffer, offset)) > 0; offset += got)
        contents.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t at = 0; at + sizeof(log_header) <= contents.size();) {
        logged_update entry{};
        std::memcpy(&entry.header, contents.data() + at, sizeof entry.header);
        at += sizeof entry.header;
        entry.record = contents.substr(at, entry.header.record_length);
        at += entry.header.record_length;
        log.push_back(entry);
    }
    return log;
}

// The records after applying, in log order, every update the log shows as successful.
inline std::vector<std::string> replayed(std::vector<std::string> records,
                                         const std::vector<logged_update>& log) {
    for (const logged_update& entry : log)
        if (entry.header.outcome == 0) records.at(entry.header.position) = entry.record;
    return records;
}

// A table of table_records random records whose unique images differ, logging to a
// temporary file.
class EngineTable : public ::testing::Test {
   protected:
    void SetUp() override {
        table = memory_table_create({record_length, test_keys(), ample_space, 4});
        ASSERT_NE(table, nullptr);
        std::mt19937 random(7);
        while (initial_records.size() < table_records) {
            std::string record = random_record(random);
            if (memory_table_insert(table, bytes(record)) >= 0) initial_records.push_back(record);
        }
        log_stream = std::tmpfile();
        ASSERT_NE(log_stream, nullptr);
        dovik_log_file = fileno(log_stream);
    }
    void TearDown() override {
        dovik_log_file = -1;
        if (log_stream != nullptr) std::fclose(log_stream);
        memory_table_destroy(table);
    }

    memory_table* table = nullptr;
    std::vector<std::string> initial_records;
    std::FILE* log_stream = nullptr;
};

}  // namespace isam_test
