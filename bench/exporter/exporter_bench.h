// What the exporter's benchmarks that run real servers share beside the support library
// (processes, ports, /proc): the tables they serve and a web configuration for TLS.
#pragma once

#include <crypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bcrypt.h"
#include "stat_table.h"
#include "support.h"

namespace exporter_bench {

// The table: 300 current entries of 63-byte names. "typical": texts of 30 numbers, the
// printer's header shape; "longest": names of 0xFF bytes and texts of 250 numbers, the
// longest exposition a reporter can ask for.
enum Table { typical, longest };

inline void fill(STATtable* t, Table kind) {
    std::memset(t, 0, sizeof *t);
    for (int i = 0; i < stat_max_entries; ++i) {
        STATentry& e = t->entry[i];
        char name[80];
        if (kind == typical) {
            std::snprintf(name, sizeof name, "host%03d.service.component.subsystem.check-", i);
            std::string n(name);
            n.resize(63, 'x');
            std::memcpy(e.name, n.data(), 63);
            std::string v;
            for (int k = 0; k < 30; ++k) v += std::to_string((i * 31 + k * 17) % 1000) + " ";
            std::memcpy(e.values, v.data(), v.size());
        } else {
            std::memset(e.name, 0xff, 60);
            std::snprintf(e.name + 60, 4, "%03d", i);
            std::string v;
            while (v.size() < 499) v += "1 ";
            std::memcpy(e.values, v.data(), 499);
        }
        e.active = 1;
    }
    t->count = stat_max_entries;
}

using support::bcrypt;

// A web configuration in dir for the TLS runs: a certificate for 127.0.0.1 made by openssl
// and one user with a bcrypt hash of cost 10 of password. Returns its path, or "".
inline std::string web_config(const std::string& dir, const std::string& user,
                              const std::string& password) {
    std::string cmd = "cd '" + dir +
                      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                      "-nodes -keyout server.key -out server.crt -subj /CN=localhost -days 2 "
                      "-addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    std::string hash = bcrypt(password, 10);
    if (hash.empty()) return "";
    std::ofstream(dir + "/web.yml")
        << "tls_server_config:\n  cert_file: " << dir << "/server.crt\n  key_file: " << dir
        << "/server.key\nbasic_auth_users:\n  " << user << ": '" << hash << "'\n";
    return dir + "/web.yml";
}

}  // namespace exporter_bench
