// bcrypt hashes for the web configurations of tests and benchmarks, made by libcrypt (which
// the including target links).
#pragma once

#include <crypt.h>

#include <string>

namespace support {

// A hash of cost (2^cost rounds) that no password matches: a setting followed by any digest,
// which a check computes in full before it compares. "" when libcrypt cannot make one.
inline std::string bcrypt_matching_nothing(int cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                         sizeof setting) == nullptr)
        return "";
    return std::string(setting) + std::string(31, '.');
}

// A bcrypt hash of password at cost; "" when libcrypt cannot make one.
inline std::string bcrypt(const std::string& password, int cost) {
    std::string setting = bcrypt_matching_nothing(cost).substr(0, 29);
    if (setting.empty()) return "";
    crypt_data data{};
    const char* h = crypt_r(password.c_str(), setting.c_str(), &data);
    return h != nullptr ? h : "";
}

}  // namespace support
