#include "rights.h"

#include <arpa/inet.h>
#include <fnmatch.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "address.h"
#include "log.h"

namespace {

struct Rule {
    in6_addr net;  // canonical form (an IPv4 rule as ::ffff:a.b.c.d), host bits cleared
    int bits;      // prefix length in the canonical form (an IPv4 /24 is 120)
    std::uint32_t user;  // user_of(uid) of `user=`, or user_none for every user
    std::vector<std::string> patterns;
};

// The system's user database as a file; names are looked up there alone, so that reading the
// rules never loads a name service into the server.
constexpr const char* passwd_path = "/etc/passwd";

// Replaced whole by each successful load; read between loads only.
std::vector<Rule> rules;
// Never goes back to false once a load has succeeded, even one that gave no rules.
bool in_force = false;

// Whether a rule for a local user may hold this prefix: it must lie within the loopback
// addresses, the only peers whose user the server can find.
bool within_loopback(const Rule& rule) {
    if (is_ipv4(rule.net)) return rule.bits >= 104 && rule.net.s6_addr[12] == 127;
    return rule.bits == 128 && IN6_IS_ADDR_LOOPBACK(&rule.net);
}

// The uid of word, a decimal uid or a user name of passwd_path; false with the reason.
bool parse_user(const std::string& word, std::uint32_t& user, std::string& why) {
    if (word.empty()) {
        why = "no user after \"user=\"";
        return false;
    }
    if (word.find_first_not_of("0123456789") == std::string::npos && word.size() <= 10) {
        unsigned long uid = std::stoul(word);
        if (uid < user_unknown - 1) {
            user = user_of(static_cast<std::uint32_t>(uid));
            return true;
        }
    }
    std::ifstream passwd(passwd_path);
    for (std::string entry; std::getline(passwd, entry);) {
        std::size_t c1 = entry.find(':'), c2 = entry.find(':', c1 + 1), c3 = entry.find(':', c2 + 1);
        if (c1 == std::string::npos || c3 == std::string::npos || entry.compare(0, c1, word) != 0 ||
            c1 != word.size())
            continue;
        std::string uid = entry.substr(c2 + 1, c3 - c2 - 1);
        if (uid.empty() || uid.size() > 10 || uid.find_first_not_of("0123456789") != std::string::npos)
            break;
        user = user_of(static_cast<std::uint32_t>(std::stoul(uid)));
        return true;
    }
    why = "\"" + word + "\" is no user of " + passwd_path + " nor a uid";
    return false;
}

// Compares the whole bytes first, then the remaining bits: a length of 100 means 12 bytes and the
// top 4 bits of the next. Only address is masked, and it must be in canonical form for IPv4 rules
// to match.
bool holds(const Rule& rule, const in6_addr& address) {
    int full = rule.bits / 8, rest = rule.bits % 8;
    if (std::memcmp(rule.net.s6_addr, address.s6_addr, static_cast<std::size_t>(full)) != 0)
        return false;
    // Also keeps a length of 128 from reading a 17th byte.
    if (rest == 0) return true;
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (address.s6_addr[full] & mask) == rule.net.s6_addr[full];
}

// keep is how many bits of the prefix are left at byte i: for 100 bits, byte 12 keeps its top 4
// and bytes 13 to 15 become 0.
void clear_host_bits(in6_addr& net, int bits) {
    for (int i = 0; i < 16; ++i) {
        int keep = bits - 8 * i;
        if (keep >= 8) continue;
        net.s6_addr[i] &= keep <= 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - keep));
    }
}

// Parses ADDRESS[/PREFIXLEN] into rule; false with the reason in why.
bool parse_prefix(const std::string& word, Rule& rule, std::string& why) {
    std::string address = word, length;
    std::size_t slash = word.find('/');
    if (slash != std::string::npos) {
        address = word.substr(0, slash);
        length = word.substr(slash + 1);
    }
    in_addr v4;
    int max_bits;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        sockaddr_storage s{};
        s.ss_family = AF_INET;
        reinterpret_cast<sockaddr_in&>(s).sin_addr = v4;
        rule.net = canonical_address(s);
        max_bits = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), &rule.net) == 1) {
        max_bits = 128;
    } else {
        why = "\"" + address + "\" is not an IPv4 or IPv6 address";
        return false;
    }
    int bits = max_bits;
    if (slash != std::string::npos) {
        bits = -1;
        // At most three digits and nothing else, so stoi can neither throw nor overflow; an empty
        // length, a sign or a second slash leaves bits at -1 and is refused.
        if (!length.empty() && length.size() <= 3 &&
            length.find_first_not_of("0123456789") == std::string::npos)
            bits = std::stoi(length);
        if (bits < 0 || bits > max_bits) {
            why = "\"/" + length + "\" is not a prefix length of 0 to " + std::to_string(max_bits);
            return false;
        }
    }
    rule.bits = bits + (max_bits == 32 ? 96 : 0);
    clear_host_bits(rule.net, rule.bits);
    return true;
}

// Parses the rules of text into out; false with the reason, and its line, in why. Every line
// ends with a newline: a file cut short, as one being written in place is, ends mid-line, and
// a pattern cut short may match more ("web-*" of "web-*.lan").
bool parse(const std::string& text, std::vector<Rule>& out, std::string& why) {
    std::size_t at = 0;
    for (int number = 1; at < text.size(); ++number) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        std::string here = "line " + std::to_string(number) + ": ";
        // A NUL would end the word that holds it for every routine that reads it as text.
        if (line.find('\0') != std::string::npos) {
            why = here + "a NUL byte";
            return false;
        }
        if (end == std::string::npos) {
            why = here + "no newline at its end, as in a file still being written";
            return false;
        }
        at = end + 1;
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        if (w.empty()) continue;
        Rule rule{};
        std::string reason;
        if (!parse_prefix(w[0], rule, reason)) {
            why = here + reason;
            return false;
        }
        std::size_t first_pattern = 1;
        rule.user = user_none;
        if (w.size() > 1 && w[1].rfind("user=", 0) == 0) {
            if (!parse_user(w[1].substr(5), rule.user, reason)) {
                why = here + reason;
                return false;
            }
            if (!within_loopback(rule)) {
                why = here + "\"user=\" names a local user, so its prefix must lie within "
                             "127.0.0.0/8 or be ::1";
                return false;
            }
            first_pattern = 2;
        }
        if (w.size() <= first_pattern) {
            why = here + "no name pattern after \"" + w[first_pattern - 1] + "\"";
            return false;
        }
        if (out.size() >= static_cast<std::size_t>(rights_max_rules)) {
            why = "more than " + std::to_string(rights_max_rules) + " rules";
            return false;
        }
        rule.patterns.assign(w.begin() + static_cast<std::ptrdiff_t>(first_pattern), w.end());
        out.push_back(std::move(rule));
    }
    return true;
}

}  // namespace

bool rights_load(const char* path, bool again, char* why, std::size_t room) {
    std::string reason;
    std::vector<Rule> loaded;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        reason = std::strerror(errno);
    } else {
        std::string text(rights_max_bytes + 1, '\0');
        file.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(file.gcount()));
        if (file.bad())
            reason = "read error";
        else if (text.size() > rights_max_bytes)
            reason = "longer than " + std::to_string(rights_max_bytes) + " bytes";
        else if (again && text.empty())
            reason = "empty, as a file being written in place is";
        else
            parse(text, loaded, reason);
    }
    if (!reason.empty()) {
        std::snprintf(why, room, "%s: %s", path, reason.c_str());
        return false;
    }
    rules = std::move(loaded);
    in_force = true;
    return true;
}

bool rights_read_logged(const char* path, bool at_start) {
    char why[512];
    Line line;
    if (!rights_load(path, !at_start, why, sizeof why)) {
        line.add(at_start ? "-- Rights file: "
                          : "-- Rights file not read again, the rights in force stay: ");
        line.add(why);
        mes(line);
        return false;
    }
    line.add(at_start ? "-- Reporting rights: " : "-- Reporting rights read again: ");
    line.add_decimal(rights_count());
    line.add(" rule(s) from ");
    line.add(path);
    mes(line);
    return true;
}

int rights_count() {
    return static_cast<int>(rules.size());
}

// Whether rule applies to a peer of this address and local user.
bool applies(const Rule& rule, const in6_addr& peer, std::uint32_t user) {
    return holds(rule, peer) && (rule.user == user_none || rule.user == user);
}

bool rights_allow_peer(const in6_addr& peer, std::uint32_t user) {
    if (!in_force) return true;
    for (const Rule& rule : rules)
        if (applies(rule, peer, user)) return true;
    return false;
}

bool rights_allow_name(const in6_addr& peer, std::uint32_t user, const char* name) {
    if (!in_force) return true;
    for (const Rule& rule : rules) {
        if (!applies(rule, peer, user)) continue;
        for (const std::string& pattern : rule.patterns)
            if (fnmatch(pattern.c_str(), name, 0) == 0) return true;
    }
    return false;
}
