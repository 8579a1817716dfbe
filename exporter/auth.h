// Basic authentication against the web configuration's bcrypt hashes, without letting the
// checks' cost be turned against the host: at most auth_workers checks run at once, each on a
// thread of its own, at most auth_queue_max more wait, and credentials once accepted are
// remembered (as a salted SHA-256 digest, never in clear) for auth_cache_seconds, so that a
// scraper that sends the same ones every time costs one check per period. A wrong user costs
// a check against a hash of the users' highest cost, as a wrong password does.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

inline constexpr unsigned auth_workers = 2;
inline constexpr unsigned auth_queue_max = 32;
inline constexpr unsigned auth_cache_entries = 64;
inline constexpr unsigned auth_cache_seconds = 300;

// One reading of basic_auth_users, shared by the checks in flight when it is replaced.
struct AuthUsers {
    std::vector<std::pair<std::string, std::string>> users;  // name, bcrypt hash
    std::string decoy;  // a hash of the users' highest cost that no password matches, checked
                        // for an unknown user
};

// The users of a configuration, with their decoy hash; null when there are none.
std::shared_ptr<const AuthUsers> make_auth_users(
    const std::vector<std::pair<std::string, std::string>>& users);

// Starts the checking threads; false when they cannot start.
bool auth_start();
// Stops them once the checks begun are done; the queued ones are dropped unanswered.
void auth_stop();

// Queues a check of user and password against users; tag comes back with its verdict.
// False when auth_queue_max checks wait already.
bool auth_submit(std::shared_ptr<const AuthUsers> users, std::string user, std::string password,
                 void* tag);
// A descriptor that is readable while verdicts wait to be collected.
int auth_ready_fd();
// Collects the verdicts that are ready: done(tag, accepted) for each, on the calling thread,
// which remembers the accepted credentials if they still stand.
void auth_collect(void (*done)(void* tag, bool accepted));

// The cache of accepted credentials; on the serving thread only.
bool auth_cached(const std::string& user, const std::string& password);
void auth_remember(const std::string& user, const std::string& password);
void auth_forget_all();
