// Intake: the listening socket and the connections whose name has not arrived (the pending
// set, peers.h). The main loop hands it every readiness of either; each connection leaves
// through conclude (registration.h), which closes it in the main process.
#pragma once

#include <sys/epoll.h>

#include <cstdint>

#include "stat_table.h"

// epoll data of the two fixed descriptors of the main loop; a pending connection's data is
// its slot and descriptor.
inline constexpr uint64_t event_listener = ~uint64_t{0};
inline constexpr uint64_t event_signals = ~uint64_t{0} - 1;

// Adds descriptor s to the epoll instance for events (input by default), with data; ends the
// process through err when it cannot.
void watch(int epoll, int s, uint64_t data, uint32_t events = EPOLLIN);

// The listening socket (non-blocking) and the main loop's epoll instance, which watches it.
void intake_init(int listener, int epoll);

// Accepts the connections waiting on the listening socket and tries each one's name at once
// (it has often arrived with the connection). Returns the time until which accepting rests:
// 0, or later after a shortage of descriptors or memory.
int64_t accept_connections(STATtable* table);

// Begins a new round of the main loop: every peer may start workers again.
void intake_next_round();

// Takes the name of the pending connection that an event with data and events reported
// ready, unless it waits for its peer's next turn.
void take_pending_name(STATtable* table, uint64_t data, uint32_t events);

// Drops the pending connections whose deadline has passed ("Nread").
void drop_expired(STATtable* table, int64_t now);

// The earliest deadline of a pending connection, or INT64_MAX when none waits.
int64_t next_deadline();

// Starts or stops watching the listening socket, which rests after a shortage.
void watch_listener(bool on);
