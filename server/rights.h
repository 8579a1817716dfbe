// Reporting rights: which peers may report which STAT names. Read from a file of rules, one a
// line,
//
//     ADDRESS[/PREFIXLEN] [user=USER] PATTERN...
//
// an IPv4 or IPv6 address or prefix, optionally the local user the rule is for (a name of
// /etc/passwd or a uid; only for a prefix within 127.0.0.0/8 or ::1, the peers whose user the
// server finds), then one or more shell patterns (fnmatch, bytes as they are) separated by
// blanks; `#` starts a comment, blank lines are ignored. A rule applies to a peer when its
// prefix holds the peer's address and it names no user or the peer's own. A peer may connect
// when some rule applies to it, and report a name that a pattern of any such rule matches.
// A loopback peer whose user was not found is no user's. Without a rights file every peer
// may report every name.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "address.h"

// Reads the rules of path in place of those in force: the whole file is read and checked
// before any rule changes. On a fault (the file cannot be read, is longer than
// rights_max_bytes or has more than rights_max_rules rules, a line is bad, holds a NUL byte or
// lacks its newline, or, when read again, the file is empty) the rules in force stay and the
// reason, with the line, is written to why[0..room). An empty file read at start-up is no
// rules: no peer may connect.
inline constexpr std::size_t rights_max_bytes = 1 << 20;
inline constexpr int rights_max_rules = 4096;
bool rights_load(const char* path, bool again, char* why, std::size_t room);

// rights_load with its outcome logged: at start-up "-- Reporting rights: N rule(s) from
// FILE", or "-- Rights file: FILE: REASON"; on a reading again "-- Reporting rights read
// again: ...", or "-- Rights file not read again, the rights in force stay: FILE: REASON".
bool rights_read_logged(const char* path, bool at_start);

// The number of rules in force.
int rights_count();

// Whether peer, of local user user (address.h), may connect: no rules are in force, or a rule
// applies to it.
bool rights_allow_peer(const in6_addr& peer, std::uint32_t user = user_none);
// Whether peer, of local user user, may report name (a text without NUL): no rules are in
// force, or a pattern of a rule that applies to it matches the name.
bool rights_allow_name(const in6_addr& peer, std::uint32_t user, const char* name);
