// The exporter's HTTP service: /metrics, the status board at / and /table.json, over
// libmicrohttpd driven from one loop of the exporter's own, so that it can hold every client
// to its limits. Limits, all per the whole service, over every address it listens on:
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "exposition.h"
#include "listen.h"
#include "request_gate.h"
#include "tls.h"
#include "web_config.h"

// Connections held at once, in all and from one client (an IPv4 address, an IPv6 /64). One
// more from a client that has its share is closed at once, so that one host cannot crowd out
// the others; one more when all are taken closes another (see connections.h).
inline constexpr unsigned connection_limit = 128;
inline constexpr unsigned connections_per_address = 8;
// A connection that moves no byte for this long is closed.
inline constexpr unsigned idle_timeout_seconds = 5;
// A request is answered in full within this long from its connection (its TLS handshake
// included) or from the end of the connection's previous request, or the connection is
// closed: however slowly a client sends its request or reads the answer, it holds its
// connection no longer.
inline constexpr unsigned request_deadline_seconds = 10;
// Per-connection memory of the HTTP library: a request's head at its bound (head_bound bytes
// in header_line_bound lines, request_gate.h), the library's record of each line (some 64
// bytes) and the header of the answer.
inline constexpr std::size_t connection_memory = head_bound + 16 * 1024;

// One reading of the web configuration file with what it names loaded.
struct WebSetup {
    WebConfig config;
    std::shared_ptr<TlsState> tls;  // null without tls_server_config
};

// Reads path and loads its certificates; "" when all is well, else the message naming the
// key at fault. plain_basic_auth: basic authentication without TLS is allowed.
std::string load_web_setup(const std::string& path, bool plain_basic_auth, WebSetup* out);

struct ServeConfig {
    std::vector<ListenAddress> listen;
    key_t key;
    ExpositionOptions exposition;
    std::string web_config_path;    // "" without --web.config.file
    bool plain_basic_auth = false;  // --web.basic-auth-without-tls
    WebSetup web;
};

// Bytes of response bodies held at once, those being sent and those kept for the next
// requests: room for the longest bodies of every kind, plain and compressed, twice over. Beyond it
// a request is served the latest body already built, or status 503 when there is none.
inline std::size_t response_budget(const ExpositionOptions& opt) {
    return 2 * 2 * (exposition_max(opt) + board_max() + table_json_max());
}

// Listens and serves until SIGINT or SIGTERM, reading the web configuration again on SIGHUP
// when there is one; returns the exit status (0, or 1 when it cannot listen).
int serve(const ServeConfig& cfg);
