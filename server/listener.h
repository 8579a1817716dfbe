// The listening socket: the one a service manager handed over, or one of our own.
#pragma once

#include <netinet/in.h>

// The listening socket that a service manager handed over, or -1 when there is none: with
// LISTEN_PID naming this process and LISTEN_FDS, descriptor 3 onwards are its sockets. The
// server serves exactly one, a listening TCP socket of IPv4 or IPv6; anything else, and
// values that are not whole numbers, end it with status -2; LISTEN_FDS=0 hands over none. Sockets handed to another
// process (LISTEN_PID names another) are closed, and logged. The variables are removed, so
// that no later program takes them for its own.
int inherited_listener();

// A socket bound to the wildcard address and port, trying every 30 seconds while the port
// is in use: one dual-stack IPv6 socket, or IPv4 alone where the host has no IPv6 (logged).
// SO_REUSEADDR lets a server started again bind at once while connections of an earlier run
// linger on the port (TIME_WAIT, or old workers still serving).
int open_listener(unsigned short port);

// Turns on keep-alive probes on the listening socket; every accepted connection inherits
// them. A reporter whose host vanished without a FIN ends its worker within about 90 s.
void set_keepalive(int s);
