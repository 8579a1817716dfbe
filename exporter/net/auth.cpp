#include "auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "fair_queue.h"
#include "monotonic.h"

namespace {

// Whether two equally long texts are equal, in a time that does not depend on where they
// differ.
bool same_bytes(const char* a, const char* b, std::size_t n) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The cost of a bcrypt hash, "$2b$NN$...", as the configuration has checked it.
int cost_of(const std::string& hash) {
    if (hash.size() < 7) return 4;
    int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
    return std::clamp(cost, 4, 31);
}

// ---- the checks, on the checking threads

struct Job {
    std::shared_ptr<const AuthUsers> users;
    std::string user, password;
    void* tag;
    double given_up_at = 0;  // still waiting then: busy
    AuthVerdict verdict = AuthVerdict::busy;
};

std::mutex lock;
std::condition_variable work;
FairQueue<Job> waiting;  // under lock
std::deque<Job> done;    // under lock
bool stopping = false;   // under lock
std::vector<std::thread> workers;
int ready_fd = -1;

// Wakes the serving thread for the verdicts in done.
void signal_ready() {
    std::uint64_t one = 1;
    if (write(ready_fd, &one, sizeof one) < 0) {
        // The counter is far from full; a failure leaves the verdict for the next wake.
    }
}

bool matches(const char* password, const std::string& hash, crypt_data* data) {
    std::memset(data, 0, sizeof *data);
    const char* got = crypt_r(password, hash.c_str(), data);
    return got != nullptr && std::strlen(got) == hash.size() &&
           same_bytes(got, hash.c_str(), hash.size());
}

bool check(const Job& job, crypt_data* data) {
    const AuthUsers& u = *job.users;
    const std::string* hash = &u.decoys.back();
    bool known = false;
    for (const auto& [name, h] : u.users) {
        bool match =
            name.size() == job.user.size() && same_bytes(name.data(), job.user.data(), name.size());
        if (match && !known) {
            hash = &h;
            known = true;
        }
    }
    if (matches(job.password.c_str(), *hash, data) && known) return true;
    // bcrypt's rounds double with each step of cost: the decoys of costs c .. dearest-1 add up
    // to the rounds of the dearest hash less those of c, so that the failure has cost those.
    for (int c = cost_of(*hash); c < u.dearest; ++c)
        matches(job.password.c_str(), u.decoys[static_cast<std::size_t>(c - 4)], data);
    return false;
}

void worker() {
    auto data = std::make_unique<crypt_data>();
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        work.wait(hold, [] { return stopping || !waiting.empty(); });
        if (stopping) return;
        Job job = waiting.pop();
        hold.unlock();
        job.verdict = check(job, data.get()) ? AuthVerdict::accepted : AuthVerdict::refused;
        job.password.assign(job.password.size(), '\0');
        hold.lock();
        done.push_back(std::move(job));
        signal_ready();
    }
}

// ---- the cache, on the serving thread

struct Entry {
    unsigned char digest[32];
    double until = 0;
    std::string user, hash;  // the user it was accepted as, against that hash
};
Entry cache[auth_cache_entries];
Entry failures[auth_failure_entries];  // of the users in force; user and hash unused
unsigned char salt[16];
bool salted = false;

void digest_of(const std::string& user, const std::string& password, unsigned char* out) {
    if (!salted) {
        gnutls_rnd(GNUTLS_RND_NONCE, salt, sizeof salt);
        salted = true;
    }
    // The user's length first: no other user and password make the same bytes.
    std::uint64_t user_len = user.size();
    std::string all(reinterpret_cast<const char*>(salt), sizeof salt);
    all.append(reinterpret_cast<const char*>(&user_len), sizeof user_len);
    all += user;
    all += password;
    gnutls_hash_fast(GNUTLS_DIG_SHA256, all.data(), all.size(), out);
    gnutls_memset(all.data(), 0, all.size());
}

// The entry of table that holds digest d and lives at t, or null. Every entry is compared,
// so the time taken does not tell which one matched.
template <std::size_t n>
Entry* live_entry(Entry (&table)[n], const unsigned char* d, double t) {
    Entry* hit = nullptr;
    for (Entry& e : table)
        if (e.until > t && same_bytes(reinterpret_cast<const char*>(e.digest),
                                      reinterpret_cast<const char*>(d), sizeof e.digest))
            hit = &e;
    return hit;
}

// The entry of table to hold digest d: the one that holds it already, else the one that runs
// out first.
template <std::size_t n>
Entry* slot_for(Entry (&table)[n], const unsigned char* d) {
    Entry* slot = &table[0];
    for (Entry& e : table) {
        if (std::memcmp(e.digest, d, sizeof e.digest) == 0) return &e;
        if (e.until < slot->until) slot = &e;
    }
    return slot;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes base64 with or without its padding; false for any other character, or padding
// anywhere but at the end.
bool base64_decode(std::string_view in, std::string* out) {
    if (in.size() % 4 == 0)
        for (int i = 0; i < 2 && !in.empty() && in.back() == '='; ++i) in.remove_suffix(1);
    if (in.size() % 4 == 1) return false;
    out->clear();
    unsigned bits = 0, held = 0;
    for (char c : in) {
        int v = base64_value(c);
        if (v < 0) return false;
        bits = (bits << 6) | static_cast<unsigned>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out->push_back(static_cast<char>((bits >> held) & 0xFF));
        }
    }
    return true;
}

}  // namespace

std::shared_ptr<const AuthUsers> make_auth_users(
    const std::vector<std::pair<std::string, std::string>>& users) {
    if (users.empty()) return nullptr;
    auto u = std::make_shared<AuthUsers>();
    u->users = users;
    for (const auto& [name, hash] : users) u->dearest = std::max(u->dearest, cost_of(hash));
    // bcrypt's cost and salt are in the hash's first 29 characters and the check computes the
    // whole digest before it compares: a setting of a cost with any digest after it costs what
    // a real hash of that cost does, and matches no password. So no bcrypt runs here.
    for (int cost = 4; cost <= u->dearest; ++cost) {
        char setting[CRYPT_GENSALT_OUTPUT_SIZE];
        if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                             sizeof setting) != nullptr &&
            std::strlen(setting) == 29)
            u->decoys.push_back(std::string(setting) + std::string(31, '.'));
        else  // without bcrypt in the library no check can succeed; any hash will do
            u->decoys.push_back(users.front().second);
    }
    return u;
}

bool basic_credentials(std::string_view value, std::string* user, std::string* password) {
    constexpr std::string_view scheme = "basic";
    if (value.size() <= scheme.size() || (value[scheme.size()] != ' ')) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if ((value[i] | 0x20) != scheme[i]) return false;
    value.remove_prefix(scheme.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    std::string plain;
    if (value.empty() || !base64_decode(value, &plain)) return false;
    std::size_t colon = plain.find(':');
    if (colon == std::string::npos) {
        gnutls_memset(plain.data(), 0, plain.size());
        return false;
    }
    user->assign(plain, 0, colon);
    password->assign(plain, colon + 1);
    gnutls_memset(plain.data(), 0, plain.size());
    return true;
}

ClientKey auth_block(const ClientKey& client) {
    ClientKey block = client;
    if (block.bytes[0] == 4) block.bytes[4] = 0;  // the /24; an IPv6 key is its /64 already
    return block;
}

bool auth_start() {
    ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ready_fd < 0) return false;
    try {
        for (unsigned i = 0; i < auth_workers; ++i) workers.emplace_back(worker);
    } catch (const std::system_error&) {
        auth_stop();
        return false;
    }
    return true;
}

void auth_stop() {
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    work.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
    waiting.clear();
    done.clear();
    stopping = false;
    if (ready_fd >= 0) close(ready_fd);
    ready_fd = -1;
}

bool auth_submit(std::shared_ptr<const AuthUsers> users, const ClientKey& client, std::string user,
                 std::string password, void* tag) {
    assert(users != nullptr && password.find('\0') == std::string::npos);
    {
        std::lock_guard<std::mutex> hold(lock);
        if (waiting.size() >= auth_queue_max) return false;
        waiting.push(auth_block(client), client,
                     Job{std::move(users), std::move(user), std::move(password), tag,
                         monotonic_seconds() + auth_wait_seconds});
    }
    work.notify_one();
    return true;
}

void auth_expire() {
    double t = monotonic_seconds();
    std::lock_guard<std::mutex> hold(lock);
    std::size_t before = done.size();
    waiting.take_front_while([t](const Job& job) { return job.given_up_at <= t; },
                             [](Job&& job) { done.push_back(std::move(job)); });
    if (done.size() > before) signal_ready();
}

int auth_ready_fd() {
    return ready_fd;
}

void auth_collect(void (*on_done)(void* tag, AuthVerdict verdict)) {
    std::uint64_t count;
    if (read(ready_fd, &count, sizeof count) < 0) {
        // Nothing signalled: the verdicts, if any, are collected all the same.
    }
    std::deque<Job> ready;
    {
        std::lock_guard<std::mutex> hold(lock);
        ready.swap(done);
    }
    for (Job& job : ready) {
        job.password.assign(job.password.size(), '\0');
        on_done(job.tag, job.verdict);
    }
}

const std::string* auth_hash_of(const AuthUsers& users, const std::string& user) {
    for (const auto& [name, hash] : users.users)
        if (name == user) return &hash;
    return nullptr;
}

bool auth_cached(const std::string& user, const std::string& password, double t) {
    unsigned char d[32];
    digest_of(user, password, d);
    Entry* hit = live_entry(cache, d, t);
    if (hit != nullptr) hit->until = t + auth_cache_seconds;
    return hit != nullptr;
}

void auth_remember(const std::string& user, const std::string& password, const std::string& hash,
                   double t) {
    unsigned char d[32];
    digest_of(user, password, d);
    Entry* slot = slot_for(cache, d);
    std::memcpy(slot->digest, d, sizeof d);
    slot->until = t + auth_cache_seconds;
    slot->user = user;
    slot->hash = hash;
}

bool auth_failed_recently(const std::string& user, const std::string& password, double t) {
    unsigned char d[32];
    digest_of(user, password, d);
    return live_entry(failures, d, t) != nullptr;
}

void auth_remember_failure(const std::string& user, const std::string& password, double t) {
    unsigned char d[32];
    digest_of(user, password, d);
    Entry* slot = slot_for(failures, d);
    std::memcpy(slot->digest, d, sizeof d);
    slot->until = t + auth_failure_seconds;
}

void auth_keep_unchanged(const AuthUsers* users) {
    for (Entry& e : cache) {
        const std::string* hash = users != nullptr ? auth_hash_of(*users, e.user) : nullptr;
        if (hash == nullptr || *hash != e.hash) e = Entry();
    }
    for (Entry& e : failures) e = Entry();
}
