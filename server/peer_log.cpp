#include "peer_log.h"

#include <sys/mman.h>

#include <cstring>

#include "log.h"

namespace {

constexpr int64_t summary_interval_ms = 1000;
constexpr int64_t refill_ms = 1000 / peer_log_rate;  // one token per refill_ms

struct Bucket {
    PeerKey peer;
    bool used;
    int tokens;
    int64_t refilled_ms;  // the time that tokens stand for
    long left_out;        // connections not logged since the last summary
    int64_t summary_ms;   // when that summary is due (left_out > 0)
};

struct PeerLog {
    Bucket buckets[peer_log_slots];
    Bucket all;    // the bound of all peers together (its peer unused)
    int all_rate;  // its connections a second; 0: no such bound
    int64_t next_summary_ms;
};

PeerLog* peer_log;  // set once at start-up

// Adds the tokens that the time since b.refilled_ms earned, one each every_ms, up to burst.
void refill(Bucket& b, int64_t now, int burst, int64_t every_ms) {
    int64_t tokens = b.tokens + (now - b.refilled_ms) / every_ms;
    if (tokens >= burst) {
        b.tokens = burst;
        b.refilled_ms = now;
    } else {
        b.tokens = static_cast<int>(tokens);
        b.refilled_ms += (now - b.refilled_ms) / every_ms * every_ms;
    }
}

void refill(Bucket& b, int64_t now) {
    refill(b, now, peer_log_burst, refill_ms);
}

// Counts a connection that b left out, its summary due a second after the first.
void leave_out(Bucket& b, int64_t now) {
    if (b.left_out++ != 0) return;
    b.summary_ms = now + summary_interval_ms;
    if (b.summary_ms < peer_log->next_summary_ms) peer_log->next_summary_ms = b.summary_ms;
}

void summarise(Bucket& b) {
    if (b.left_out == 0) return;
    Line line;
    line.add("-- ");
    line.add_decimal(b.left_out);
    line.add(" connections of ");
    add_peer_key(line, b.peer);
    line.add(" not logged");
    mes(line);
    b.left_out = 0;
}

// The bucket of peer, taken from a probe's worth of slots: its own, a free one, one whose
// bucket is full again with nothing to tell (forgotten at no cost), else the one least
// recently refilled, whose count is told first. A bucket taken from another peer is taken
// over empty, so that addresses whose slots overlap cannot mint bursts by evicting each
// other: only a free or a full bucket gives a newcomer its burst. No slot is ever freed, so
// a peer's bucket lies before the first free slot of its probe and the search ends there.
Bucket& bucket_of(const PeerKey& peer, int64_t now) {
    unsigned home = peer_hash(peer) % peer_log_slots;
    Bucket *idle = nullptr, *oldest = nullptr;
    for (int i = 0; i < peer_log_probe; ++i) {
        Bucket& b = peer_log->buckets[(home + i) % peer_log_slots];
        if (!b.used) {
            b = Bucket{peer, true, peer_log_burst, now, 0, 0};
            return b;
        }
        if (b.peer == peer) return b;
        refill(b, now);
        if (b.tokens == peer_log_burst && b.left_out == 0) {
            if (idle == nullptr) idle = &b;
        } else if (oldest == nullptr || b.refilled_ms < oldest->refilled_ms) {
            oldest = &b;
        }
    }
    if (idle != nullptr) {
        *idle = Bucket{peer, true, peer_log_burst, now, 0, 0};
        return *idle;
    }
    summarise(*oldest);
    *oldest = Bucket{peer, true, 0, now, 0, 0};
    return *oldest;
}

}  // namespace

void peer_log_init(int all_rate) {
    if (peer_log == nullptr) {
        void* at = mmap(nullptr, sizeof(PeerLog), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) err("mmap");
        if (madvise(at, sizeof(PeerLog), MADV_DONTFORK) < 0) err("madvise");
        peer_log = static_cast<PeerLog*>(at);
    } else {
        std::memset(static_cast<void*>(peer_log), 0, sizeof(PeerLog));
    }
    peer_log->all_rate = all_rate > 1000 ? 1000 : all_rate < 0 ? 0 : all_rate;
    peer_log->all.tokens = peer_log_all_burst;
    peer_log->next_summary_ms = INT64_MAX;
}

bool peer_log_allowed(const PeerKey& peer, int64_t now_ms) {
    Bucket& b = bucket_of(peer, now_ms);
    refill(b, now_ms);
    if (b.tokens == 0) {
        leave_out(b, now_ms);
        return false;
    }
    if (peer_log->all_rate > 0) {
        Bucket& all = peer_log->all;
        refill(all, now_ms, peer_log_all_burst, 1000 / peer_log->all_rate);
        if (all.tokens == 0) {
            leave_out(all, now_ms);  // the peer keeps its token
            return false;
        }
        --all.tokens;
    }
    --b.tokens;
    return true;
}

int64_t peer_log_flush(int64_t now_ms) {
    if (now_ms < peer_log->next_summary_ms) return peer_log->next_summary_ms;
    int64_t next = INT64_MAX;
    for (Bucket& b : peer_log->buckets) {
        if (!b.used || b.left_out == 0) continue;
        if (b.summary_ms <= now_ms) {
            summarise(b);
        } else if (b.summary_ms < next) {
            next = b.summary_ms;
        }
    }
    Bucket& all = peer_log->all;
    if (all.left_out > 0 && all.summary_ms <= now_ms) {
        Line line;
        line.add("-- ");
        line.add_decimal(all.left_out);
        line.add(" connections of all peers not logged");
        mes(line);
        all.left_out = 0;
    } else if (all.left_out > 0 && all.summary_ms < next) {
        next = all.summary_ms;
    }
    peer_log->next_summary_ms = next;
    return next;
}
