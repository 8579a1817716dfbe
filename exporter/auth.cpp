#include "auth.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace {

struct Job {
    std::shared_ptr<const AuthUsers> users;
    std::string user, password;
    void* tag;
    bool accepted = false;
};

std::mutex lock;
std::condition_variable work;
std::deque<Job> waiting;  // under lock
std::deque<Job> done;     // under lock
bool stopping = false;    // under lock
std::vector<std::thread> workers;
int ready_fd = -1;

// Whether two equally long texts are equal, in a time that does not depend on where they
// differ.
bool same_bytes(const char* a, const char* b, std::size_t n) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool check(const Job& job, crypt_data* data) {
    const std::string* hash = &job.users->decoy;
    bool known = false;
    for (const auto& [name, h] : job.users->users) {
        bool match =
            name.size() == job.user.size() && same_bytes(name.data(), job.user.data(), name.size());
        if (match && !known) {
            hash = &h;
            known = true;
        }
    }
    std::memset(data, 0, sizeof *data);
    const char* got = crypt_r(job.password.c_str(), hash->c_str(), data);
    bool equal = got != nullptr && std::strlen(got) == hash->size() &&
                 same_bytes(got, hash->c_str(), hash->size());
    return known && equal;
}

void worker() {
    auto data = std::make_unique<crypt_data>();
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        work.wait(hold, [] { return stopping || !waiting.empty(); });
        if (stopping) return;
        Job job = std::move(waiting.front());
        waiting.pop_front();
        hold.unlock();
        job.accepted = check(job, data.get());
        hold.lock();
        done.push_back(std::move(job));
        std::uint64_t one = 1;
        if (write(ready_fd, &one, sizeof one) < 0) {
            // The counter is far from full; a failure leaves the verdict for the next wake.
        }
    }
}

// ---- the cache, on the serving thread

struct Entry {
    unsigned char digest[32];
    double until = 0;
};
Entry cache[auth_cache_entries];
unsigned char salt[16];
bool salted = false;

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void digest_of(const std::string& user, const std::string& password, unsigned char* out) {
    if (!salted) {
        gnutls_rnd(GNUTLS_RND_NONCE, salt, sizeof salt);
        salted = true;
    }
    std::string all(reinterpret_cast<const char*>(salt), sizeof salt);
    all += user;
    all += '\0';
    all += password;
    gnutls_hash_fast(GNUTLS_DIG_SHA256, all.data(), all.size(), out);
    gnutls_memset(all.data(), 0, all.size());
}

}  // namespace

std::shared_ptr<const AuthUsers> make_auth_users(
    const std::vector<std::pair<std::string, std::string>>& users) {
    if (users.empty()) return nullptr;
    auto u = std::make_shared<AuthUsers>();
    u->users = users;
    int cost = 4;
    for (const auto& [name, hash] : users) cost = std::max(cost, std::atoi(hash.c_str() + 4));
    // bcrypt's cost and salt are in the hash's first 29 characters and the check computes the
    // whole digest before it compares: a setting of that cost with any digest after it costs
    // what a real hash does, and matches no password. So no bcrypt runs here.
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                         sizeof setting) != nullptr &&
        std::strlen(setting) == 29)
        u->decoy = std::string(setting) + std::string(31, '.');
    else  // without bcrypt in the library no check can succeed; any hash will do
        u->decoy = users.front().second;
    return u;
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
    if (ready_fd >= 0) close(ready_fd);
    ready_fd = -1;
}

bool auth_submit(std::shared_ptr<const AuthUsers> users, std::string user, std::string password,
                 void* tag) {
    {
        std::lock_guard<std::mutex> hold(lock);
        if (waiting.size() >= auth_queue_max) return false;
        waiting.push_back(Job{std::move(users), std::move(user), std::move(password), tag});
    }
    work.notify_one();
    return true;
}

int auth_ready_fd() {
    return ready_fd;
}

void auth_collect(void (*on_done)(void* tag, bool accepted)) {
    std::uint64_t count;
    if (read(ready_fd, &count, sizeof count) < 0) {
        // Nothing signalled: the verdicts, if any, are collected all the same.
    }
    std::deque<Job> ready;
    {
        std::lock_guard<std::mutex> hold(lock);
        ready.swap(done);
    }
    for (Job& job : ready) on_done(job.tag, job.accepted);
}

bool auth_cached(const std::string& user, const std::string& password) {
    unsigned char d[32];
    digest_of(user, password, d);
    double t = now();
    bool hit = false;
    for (const Entry& e : cache)
        hit = (e.until > t && same_bytes(reinterpret_cast<const char*>(e.digest),
                                         reinterpret_cast<const char*>(d), sizeof d)) ||
              hit;
    return hit;
}

void auth_remember(const std::string& user, const std::string& password) {
    Entry* slot = &cache[0];
    unsigned char d[32];
    digest_of(user, password, d);
    for (Entry& e : cache) {
        if (std::memcmp(e.digest, d, sizeof d) == 0) {
            slot = &e;
            break;
        }
        if (e.until < slot->until) slot = &e;
    }
    std::memcpy(slot->digest, d, sizeof d);
    slot->until = now() + auth_cache_seconds;
}

void auth_forget_all() {
    for (Entry& e : cache) e = Entry();
}
