#include "registration.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <ctime>

#include "clock.h"
#include "log.h"
#include "peer_log.h"
#include "peers.h"
#include "rights.h"
#include "serving.h"
#include "stat_entry.h"
#include "worker.h"

namespace {

LogLimiter* limiter;  // set once at start-up, in a mapping that workers do not inherit
std::int64_t silence_limit_ms = 0;  // set once at start-up

bool log_now(Limited kind) {
    return log_allowed(*limiter, kind, now_ms());
}

// Finds the entry whose name equals name[0..len) among all 300 entries, or -1.
int find_entry(const STATtable* table, const char* name, std::size_t len) {
    for (int i = 0; i < stat_max_entries; ++i)
        if (stat_entry_holds_name(&table->entry[i], name, len)) return i;
    return -1;
}

// The entry for a new name when all 300 are handed out: the one whose last worker ended
// longest ago, never one that a live worker serves; -1 when every entry is served.
int idle_entry() {
    int best = -1;
    for (int i = 0; i < stat_max_entries; ++i)
        if (serving_count(i) == 0 && (best < 0 || serving_idle_since(i) < serving_idle_since(best)))
            best = i;
    return best;
}

// The line of a refusal: text, then the peer's address when given, then the name when given.
// Kept out of line, so that its line takes no room in the frames of every registration.
[[gnu::noinline]] void log_refusal(Limited kind, const char* text, const in6_addr* peer,
                                   const char* name, std::size_t len) {
    if (!log_now(kind)) return;
    Line line;
    line.add(text);
    if (peer != nullptr) add_address(line, *peer);
    if (name != nullptr) {
        line.add(" STAT= \"");
        add_escaped(line, name, len);
        line.add("\"");
    }
    mes(line);
}

[[gnu::noinline]] void log_table_full() {
    if (!log_now(Limited::table_full)) return;
    Line line;
    line.add("### Sorry, cannot listen more than: ");
    line.add_decimal(stat_max_entries);
    line.add(" STAT(s)\n");
    line.write_out();
}

[[gnu::noinline]] void log_too_many_workers(const PeerKey& peer) {
    if (!log_now(Limited::too_many_workers)) return;
    Line line;
    if (workers_live() >= peer_limits().workers_max) {
        line.add("-- Too many workers, connection closed");
    } else {
        line.add("-- Too many workers for ");
        add_peer_key(line, peer);
        line.add(", connection closed");
    }
    mes(line);
}

// Logged, as the printer and the exporter show the new name at that index from now on.
[[gnu::noinline]] void log_hand_over(const STATentry* entry, int index, const char* name,
                                     std::size_t len, bool silent) {
    if (!log_now(Limited::reused)) return;
    Line line;
    line.add("-- Entry ");
    line.add_decimal(index);
    line.add(silent ? " of silent STAT \"" : " of idle STAT \"");
    add_escaped(line, entry->name, strnlen(entry->name, stat_name_size));
    line.add("\" given to \"");
    add_escaped(line, name, len);
    line.add("\"");
    mes(line);
}

// Forks the worker of connection fd_cmd for entry index, counting it in before the fork.
// A failed fork is logged; the entry stays registered.
void start_worker(STATtable* table, int fd_cmd, const Peer& peer, int index, const char* name) {
    PeerKey key = peer_key(peer);
    int64_t now = now_ms();
    bool quiet = !peer_log_allowed(key, now);
    int w = worker_reserve(key);
    serving_start(w, index, &table->entry[index], peer, now);
    pid_t pid = fork();
    if (pid == 0) serve(fd_cmd, w, table, index, name, quiet, silence_limit_ms);
    if (pid > 0) {
        worker_started(w, pid);
    } else {
        report_error("fork");
        serving_end(w, table, nullptr);
        worker_abandoned(w);
    }
}

// Writes an admitted name into its entry: a new name's entry gets the name, then `count`
// raised; an entry handed over is emptied (its silent workers displaced) before it gets the
// name; a silent worker of the name that gives way is counted out first.
void take_entry(STATtable* table, const Peer& peer, const char* name, std::size_t len,
                const Decision& d) {
    STATentry* entry = &table->entry[d.index];
    if (d.displace >= 0) {
        log_refusal(Limited::displaced, "-- Silent connection gives way to ", &peer.address, name,
                    len);
        serving_end(d.displace, table, nullptr);
    }
    if (d.hand_over) {
        log_hand_over(entry, d.index, name, len, d.silent);
        if (d.silent) serving_displace_entry(d.index, table);
        stat_entry_hand_over(entry);
    }
    stat_entry_register(table, d.index, name, len);
}

// A line about worker w, which serves entry index for peer.
[[gnu::noinline]] void log_revoked(const in6_addr& peer, const STATentry* entry) {
    Line line;
    line.add("-- Rights revoked, connection ended: ");
    add_address(line, peer);
    line.add(" STAT= \"");
    add_escaped(line, entry->name, strnlen(entry->name, stat_name_size));
    line.add("\"");
    mes(line);
}

}  // namespace

void registration_init(std::int64_t silence_ms) {
    silence_limit_ms = silence_ms;
    void* at = mmap(nullptr, sizeof(LogLimiter), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) err("mmap");
    if (madvise(at, sizeof(LogLimiter), MADV_DONTFORK) < 0) err("madvise");
    limiter = static_cast<LogLimiter*>(at);
}

Decision decide_peer(const Peer& peer) {
    // A peer without reporting rights is refused before its name is read, and one at its
    // worker bound before its connection takes a pending slot.
    if (!rights_allow_peer(peer.address, peer.user)) return {Verdict::not_allowed};
    if (!worker_room(peer_key(peer))) return {Verdict::too_many_workers};
    return {Verdict::waiting};
}

Decision decide_name(const STATtable* table, const Peer& peer, const char* name,
                     std::size_t len) {
    assert(len <= stat_name_max);
    if (len == 0) return {Verdict::empty_name};
    if (!worker_room(peer_key(peer))) return {Verdict::too_many_workers};
    if (!rights_allow_name(peer.address, peer.user, name))
        return {.verdict = Verdict::not_allowed, .name_given = true};
    int index = find_entry(table, name, len);
    if (index >= 0) {
        // The newcomer is the one refused: ending a serving worker instead would let any peer
        // end a live reporter's connection by connecting twice under its name, and the old
        // connection of a reporter that restarts ends by itself (or by keep-alive).
        // A worker silent past the limit no longer holds its place: the one silent longest
        // gives way, never one that reports.
        if (serving_count(index) >= workers_per_name) {
            int silent = serving_silent_worker(index, silence_limit_ms, now_ms());
            if (silent < 0) return {.verdict = Verdict::name_busy, .index = index, .name_given = true};
            return {.verdict = Verdict::admit, .index = index, .displace = silent};
        }
        return {.verdict = Verdict::admit, .index = index};
    }
    // The segment is writable by every local user: a count outside the table refuses new
    // names rather than write outside it.
    int32_t count = stat_load(table->count);
    if (count >= 0 && count < stat_max_entries) return {.verdict = Verdict::admit, .index = count};
    if (count == stat_max_entries && (index = idle_entry()) >= 0)
        return {.verdict = Verdict::admit, .index = index, .hand_over = true};
    // No entry is idle: one whose workers have all been silent past the limit counts as idle,
    // so that no peer keeps reporters out by holding names it never reports.
    if (count == stat_max_entries &&
        (index = serving_silent_entry(silence_limit_ms, now_ms())) >= 0)
        return {.verdict = Verdict::admit, .index = index, .hand_over = true, .silent = true};
    return {Verdict::table_full};
}

void conclude(STATtable* table, int fd_cmd, const Peer& peer, const char* name,
              std::size_t len, const Decision& d) {
    switch (d.verdict) {
        case Verdict::waiting:
            return;
        case Verdict::admit:
            take_entry(table, peer, name, len, d);
            start_worker(table, fd_cmd, peer, d.index, name);
            break;
        case Verdict::nread:
            if (log_now(Limited::nread)) mes("Nread");
            break;
        case Verdict::empty_name:
            log_refusal(Limited::empty_name, "-- Empty STAT name, connection closed", nullptr,
                        nullptr, 0);
            break;
        case Verdict::not_allowed:
            log_refusal(Limited::not_allowed, "-- Not allowed: ", &peer.address,
                        d.name_given ? name : nullptr, len);
            break;
        case Verdict::too_many_workers:
            log_too_many_workers(peer_key(peer));
            break;
        case Verdict::name_busy:
            log_refusal(Limited::name_busy, "-- Too many connections for ", &peer.address, name,
                        len);
            break;
        case Verdict::table_full:
            log_table_full();
            break;
    }
    close(fd_cmd);
}

void conclude_ended(STATtable* table, int fd_cmd, const Peer& peer, const char* name,
                    std::size_t len, const Decision& d) {
    if (d.verdict != Verdict::admit || d.displace >= 0) {
        conclude(table, fd_cmd, peer, name, len, d);
        return;
    }
    take_entry(table, peer, name, len, d);
    int64_t now = now_ms();
    serving_brief(d.index, &table->entry[d.index], now);
    if (peer_log_allowed(peer_key(peer), now)) {
        log_connection("Connect", peer.address, name, len);
        log_connection("Exit", peer.address, name, len);
    }
    close(fd_cmd);
}

void revoke_forbidden(STATtable* table) {
    for (int w = 0; w < peer_limits().workers_max; ++w) {
        int index = serving_entry_of(w);
        if (index < 0) continue;
        Peer peer = serving_peer_of(w);
        const STATentry* entry = &table->entry[index];
        char name[stat_name_size];
        std::size_t len = strnlen(entry->name, stat_name_max);
        std::memcpy(name, entry->name, len);
        name[len] = '\0';
        if (rights_allow_peer(peer.address, peer.user) &&
            rights_allow_name(peer.address, peer.user, name))
            continue;
        log_revoked(peer.address, entry);
        serving_end(w, table, nullptr);
    }
}

int64_t registration_flush_log(int64_t now) {
    return log_flush_suppressed(*limiter, now);
}
