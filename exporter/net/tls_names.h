// The TLS names of the web configuration (the IANA cipher suite names, the format's curve
// names) and the GnuTLS priority string that a tls_server_config comes to.
#pragma once

#include <string>

#include "web_config.h"

// Why the cipher suite name cannot be listed (unknown, or an insecure suite the exporter never
// offers), or "" when it can.
std::string cipher_suite_problem(const std::string& name);

// Why the curve name cannot be listed, or "" when it can.
std::string curve_problem(const std::string& name);

// Sets s->priority from its versions, cipher suites, curves and preference. Returns "" or a
// message naming the key whose list GnuTLS cannot honour exactly: its priorities enable every
// combination of the key exchanges, ciphers and MACs they name, so a list whose suites are
// not all such combinations would offer a suite it does not list.
std::string set_tls_priority(TlsSettings* s);
