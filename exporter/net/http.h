// The exporter's HTTP service: /metrics, the status board at / and /table.json, over
// libmicrohttpd driven from one loop of the exporter's own, so that it can hold every client
// to its limits (connections.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "exposition.h"
#include "listen.h"
#include "tls.h"
#include "web_config.h"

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

// Listens and serves until SIGINT or SIGTERM, reading the web configuration again on SIGHUP
// when there is one; returns the exit status (0, or 1 when it cannot listen).
int serve_http(const ServeConfig& cfg);
