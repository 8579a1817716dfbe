// Basic authentication against the web configuration's bcrypt hashes, without letting the
// checks' cost be turned against the host or against the scrapers:
// - at most auth_workers checks run at once, each on a thread of its own;
// - the checks wait in turn, round-robin over the client blocks (an IPv4 /24, an IPv6 /64),
//   within a block over its clients, a client's own first come, first served (fair_queue.h):
//   a flood from any block or client moves another client's check back by one turn of each
//   that floods, never by the number of its requests. Every request may wait, one a
//   connection, so a client's check is never turned away for the places a flood holds; one
//   not begun within auth_wait_seconds is given up and its request answered busy;
// - credentials once accepted are remembered (as a salted SHA-256 digest, never in clear)
//   while they are used: each hit extends the entry to auth_cache_seconds, and a new reading
//   of the configuration keeps the entries of the users whose hashes it leaves unchanged;
// - credentials refused are remembered too, briefly and until the configuration is read
//   again, so that a scraper left with a wrong password, or a flood that repeats its guesses,
//   costs no further check; a new guess always costs one;
// - every failure costs the time of a check of the dearest configured hash, whoever the user:
//   an unknown user is checked against a decoy of that cost, a wrong password of a cheaper
//   user's hash is followed by decoys whose rounds make up the difference.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "listen.h"

inline constexpr unsigned auth_workers = 2;
// Checks waiting at most: more than the exporter holds connections (connections.h), each of
// which waits for one check at a time.
inline constexpr unsigned auth_queue_max = 256;
inline constexpr double auth_wait_seconds = 2.0;
inline constexpr unsigned auth_cache_entries = 64;
inline constexpr unsigned auth_cache_seconds = 300;
inline constexpr unsigned auth_failure_entries = 64;
inline constexpr unsigned auth_failure_seconds = 60;

// One reading of basic_auth_users, shared by the checks in flight when it is replaced.
struct AuthUsers {
    std::vector<std::pair<std::string, std::string>> users;  // name, bcrypt hash
    int dearest = 4;                                         // the highest cost of the hashes
    // decoys[c - 4] for each cost c from 4 to dearest: a hash of that cost that no password
    // matches.
    std::vector<std::string> decoys;
};

// The users of a configuration, with their decoy hashes; null when there are none.
std::shared_ptr<const AuthUsers> make_auth_users(
    const std::vector<std::pair<std::string, std::string>>& users);

// The user and password of an Authorization value "Basic <base64 of user:password>", at their
// real lengths (either may hold any byte but the user a colon); false when value is not one.
bool basic_credentials(std::string_view value, std::string* user, std::string* password);

// The block a client's checks queue under: an IPv4 address's /24 (also mapped into IPv6), an
// IPv6 address's /64.
ClientKey auth_block(const ClientKey& client);

// Starts the checking threads; false when they cannot start.
bool auth_start();
// Stops them once the checks begun are done; the queued ones are dropped unanswered.
void auth_stop();

enum class AuthVerdict { accepted, refused, busy };

// Queues a check of user and password (which holds no NUL: bcrypt reads a C string) against
// users, in client's line of its block; tag comes back with its verdict. False only when
// auth_queue_max checks wait.
bool auth_submit(std::shared_ptr<const AuthUsers> users, const ClientKey& client, std::string user,
                 std::string password, void* tag);
// Gives up the checks that have waited auth_wait_seconds without beginning: they come back
// busy. On the serving thread, at least once a second.
void auth_expire();
// A descriptor that is readable while verdicts wait to be collected.
int auth_ready_fd();
// Collects the verdicts that are ready: done(tag, verdict) for each, on the calling thread.
void auth_collect(void (*done)(void* tag, AuthVerdict verdict));

// The hash a user's password is checked against in users, or null for an unknown user.
const std::string* auth_hash_of(const AuthUsers& users, const std::string& user);

// The cache of accepted credentials; on the serving thread only, at the time now of
// monotonic_seconds() (monotonic.h). A hit extends the entry.
bool auth_cached(const std::string& user, const std::string& password, double now);
// Remembers credentials accepted against the user's hash.
void auth_remember(const std::string& user, const std::string& password, const std::string& hash,
                   double now);
// Whether the same credentials were refused, against the users in force, within the last
// auth_failure_seconds (a hit does not extend it): their request is refused again without a
// check. Only credentials sent before are answered so, so a new guess still costs a check.
bool auth_failed_recently(const std::string& user, const std::string& password, double now);
// Remembers credentials refused against the users in force.
void auth_remember_failure(const std::string& user, const std::string& password, double now);
// Forgets the accepted entries whose user users does not hold with the same hash (all, for
// null), and every failure: a new hash may accept what the old refused.
void auth_keep_unchanged(const AuthUsers* users);
