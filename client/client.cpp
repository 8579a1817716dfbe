// client: the reporter. Connects to a status server, sends the STAT name once and then the
// same values text every 10 seconds, for as long as the connection lasts. It has no normal
// end: it runs until a step fails or it is killed.
//
//   client -h host [-p port] -n STATname -v values

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol.h"

namespace {

// The pause ahead of every values text. The server cuts the stream into messages by its
// reads alone, so this pause is what keeps the name and each values text apart.
constexpr unsigned report_period_seconds = 10;
// The longest the connect waits for the server's answer (all its tries together, see
// connect_server), and one write for room in the connection's buffers: two periods. A lone
// address gets the system's first four SYN retransmissions (1, 3, 7 and 15 s after the first
// SYN), so a lossy path or a backlog full for a moment is ridden out; a server that has taken
// nothing for two periods is stuck or gone.
constexpr int stall_bound_seconds = 2 * report_period_seconds;

// What the server keeps of one message: a name fits its 64-byte field with the NUL, a values
// text the 499 bytes that one read of the worker takes. A longer name would spill its tail
// into the first values text and a longer text would be stored piece by piece, so both are
// refused before anything is sent.
constexpr size_t name_max = stat_name_max;
constexpr size_t values_max = stat_values_max;

constexpr char usage_text[] =
    "Usage: client -h host [-p port] -n STATname -v values \n"
    "       port - 5001 default\n";

sockaddr_storage sinme;  // the local end: the wildcard address of the server's family, port 0

// Writes the usage text (fixed, whatever name the program was started under) to the standard
// error stream and ends the process with status -2.
[[noreturn]] void Usage() {
    std::fputs(usage_text, stderr);
    std::exit(-2);
}

// Ends the process for a command line that is well formed but asks for what cannot be sent:
// the line "client: " why, then the usage text, then status -2.
[[noreturn]] void refuse(const char* why) {
    std::fprintf(stderr, "client: %s\n", why);
    Usage();
}

// Ends the process after a failed step: the perror line with text as its prefix, then
// "errno= N" with the errno of the failure, then exit status -2.
[[noreturn]] void err(const char* text) {
    int saved = errno;
    std::perror(text);
    std::fprintf(stderr, "errno= %d\n", saved);
    std::fflush(stderr);
    std::exit(-2);
}

// Ends the process after a failed look-up, in the two lines of err: the resolver's own reason
// and its code (the negative EAI_ number), or errno's when the resolver reports a system error.
[[noreturn]] void bad_hostname(int code) {
    if (code == EAI_SYSTEM) err("bad hostname");
    std::fprintf(stderr, "bad hostname: %s\nerrno= %d\n", gai_strerror(code), code);
    std::fflush(stderr);
    std::exit(-2);
}

// One write of n bytes from buf to s, returning its result. A short write counts as done: the
// rest is not sent. The socket's send timeout bounds the write: one that has moved no byte when
// it passes fails with ETIMEDOUT (the system reports EAGAIN, which would read as "try again").
ssize_t Nwrite(int s, const char* buf, size_t n) {
    ssize_t done = write(s, buf, n);
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
    return done;
}

// The monotonic clock's time ms milliseconds from now.
timespec after_ms(long long ms) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    long long ns = t.tv_nsec + (ms % 1000) * 1000000;
    t.tv_sec += static_cast<time_t>(ms / 1000 + ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

// Milliseconds from now to deadline on the monotonic clock, 0 once it has passed.
int ms_until(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms =
        (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// connect of s to the address to, answered by deadline; 0, or -1 with errno (ETIMEDOUT when
// no answer came in time). s is blocking again afterwards.
int connect_by(int s, const addrinfo& to, const timespec& deadline) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    if (connect(s, to.ai_addr, to.ai_addrlen) < 0) {
        if (errno != EINPROGRESS) return -1;
        pollfd p{s, POLLOUT, 0};
        int ready;
        do ready = poll(&p, 1, ms_until(deadline));
        while (ready < 0 && errno == EINTR);
        if (ready < 0) return -1;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) < 0) return -1;
        if (error != 0) {
            errno = error;
            return -1;
        }
    }
    return fcntl(s, F_SETFL, flags);
}

// The SIGPIPE handler: does nothing, so that a write on a closed connection fails with EPIPE
// and ends through err instead of ending the process by the signal.
void sigpipe(int) {}

// The port a "-p" word names: its decimal digits alone, 1 to 65535; any other word is refused.
unsigned short to_port(const char* word) {
    bool digits = *word != '\0' && std::strspn(word, "0123456789") == std::strlen(word);
    unsigned long value = digits ? std::strtoul(word, nullptr, 10) : 0;
    if (!digits || value < 1 || value > 65535) {
        std::fprintf(stderr, "client: port must be a number from 1 to 65535, not \"%s\"\n", word);
        Usage();
    }
    return static_cast<unsigned short>(value);
}

// Whether every address of list is a loopback address.
bool all_loopback(const addrinfo* list) {
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) return false;
        } else if (a->ai_family == AF_INET6) {
            auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// getaddrinfo of host for a TCP connection, of any family, with flags; its result code.
int resolve(const char* host, int family, int flags, addrinfo** list) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = flags;
    return getaddrinfo(host, nullptr, &hints, list);
}

// The server's addresses, in the order to try them, each with port set; ends through
// bad_hostname when host names none. host is an IPv6 literal in brackets ("[::1]"), a
// literal of either family as it stands ("127.0.0.1", "::1"), or a name to look up.
//
// A literal is taken whatever addresses the host has: it is what was asked for. A name is
// looked up with AI_ADDRCONFIG, so that a host without IPv6 asks no resolver for IPv6
// addresses. The C library counts no loopback address as configured, though, so on a host
// whose only address of one family is its loopback it hides that family's addresses (a name
// of ::1 alone is found as nothing, or as 127.0.0.1). A look-up that finds nothing, or only
// loopback addresses, therefore asks again without the flag: for a name of the hosts file
// that costs no query, for a name known nowhere a second one.
addrinfo* find_server(const char* host, unsigned short port) {
    addrinfo* list = nullptr;
    size_t length = std::strlen(host);
    int code;
    if (length >= 2 && host[0] == '[' && host[length - 1] == ']') {
        std::string inner(host + 1, length - 2);
        code = resolve(inner.c_str(), AF_INET6, AI_NUMERICHOST, &list);
    } else {
        code = resolve(host, AF_UNSPEC, AI_NUMERICHOST, &list);
        if (code == EAI_NONAME) {
            code = resolve(host, AF_UNSPEC, AI_ADDRCONFIG, &list);
            if (code != 0 || all_loopback(list)) {
                addrinfo* every = nullptr;
                int again = resolve(host, AF_UNSPEC, 0, &every);
                if (again == 0) {
                    if (code == 0) freeaddrinfo(list);
                    list = every;
                }
                if (code != 0) code = again;
            }
        }
    }
    if (code != 0) bad_hostname(code);
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port = htons(port);
        else if (a->ai_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_port = htons(port);
    }
    return list;
}

// Fills sinme with the wildcard address of family and port 0, so that the system chooses the
// local address and an ephemeral port; its length.
socklen_t wildcard(int family) {
    std::memset(&sinme, 0, sizeof sinme);
    if (family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&sinme);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_any;
        return sizeof *in6;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&sinme);
    in->sin_family = static_cast<sa_family_t>(family);
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    return sizeof *in;
}

// A socket connected to the address to by deadline, bound to the wildcard address and with
// the send bound set; or -1 with errno, and *step naming the step that failed.
int connect_one(const addrinfo& to, const timespec& deadline, const char** step) {
    int s = socket(to.ai_family, SOCK_STREAM, 0);
    if (s < 0) {
        *step = "socket";
        return -1;
    }
    timeval send_bound{stall_bound_seconds, 0};
    socklen_t local_length = wildcard(to.ai_family);
    // The port is chosen at the connect, not at the bind: a bind to port 0 needs a port that
    // no socket holds, not even one in TIME_WAIT, and finds none on a host that makes many
    // connections, where the connect's choice shares a port among different peers. A kernel
    // without the option chooses at the bind, as before.
    int one = 1;
    setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (bind(s, reinterpret_cast<sockaddr*>(&sinme), local_length) < 0)
        *step = "bind";
    else if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &send_bound, sizeof send_bound) < 0)
        *step = "setsockopt";
    else if (connect_by(s, to, deadline) < 0)
        *step = "connect";
    else
        return s;
    int saved = errno;
    close(s);
    errno = saved;
    return -1;
}

// A connection to the first of the addresses in list that answers, tried in order. All the
// tries share one bound of stall_bound_seconds from the first: each gets an even share of
// what is left, the time left divided by the addresses left, so an address that never
// answers takes half the bound when one other follows and cannot starve it, while a try that
// fails at once (refused, unreachable) hands its share on, and a lone address has the whole
// bound. When every try fails, the process ends through err with the step and the errno of
// the last one.
int connect_server(const addrinfo* list) {
    int left = 0;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) ++left;
    timespec bound = after_ms(stall_bound_seconds * 1000LL);
    const char* step = "connect";
    int error = 0;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next, --left) {
        timespec deadline = after_ms(ms_until(bound) / left);
        int s = connect_one(*a, deadline, &step);
        if (s >= 0) return s;
        error = errno;
    }
    errno = error;
    err(step);
}

}  // namespace

int main(int argc, char** argv) {
    const char* port_word = nullptr;
    const char* host = nullptr;
    const char* name = nullptr;
    const char* values = nullptr;

    if (argc < 3) Usage();
    // Each option word is followed by its value word, taken verbatim even when it begins
    // with "-". An option that stands last has no value word and ends through Usage, so
    // nothing past the argument list is ever read.
    for (int i = 1; i < argc; i += 2) {
        const char* option = argv[i];
        if (i + 1 >= argc) Usage();
        const char* value = argv[i + 1];
        if (std::strcmp(option, "-p") == 0) {
            port_word = value;
        } else if (std::strcmp(option, "-h") == 0) {
            host = value;
        } else if (std::strcmp(option, "-n") == 0) {
            name = value;
        } else if (std::strcmp(option, "-v") == 0) {
            values = value;
        } else {
            Usage();
        }
    }
    // The host text may be empty: it then goes to the look-up, which finds nothing.
    if (host == nullptr || name == nullptr || *name == '\0' || values == nullptr || *values == '\0')
        Usage();
    unsigned short port = port_word == nullptr ? stat_default_port : to_port(port_word);
    size_t name_length = std::strlen(name);
    size_t values_length = std::strlen(values);
    char why[96];
    if (name_length > name_max) {
        std::snprintf(why, sizeof why, "STAT name of %zu bytes, longer than %zu", name_length,
                      name_max);
        refuse(why);
    }
    if (values_length > values_max) {
        std::snprintf(why, sizeof why, "values text of %zu bytes, longer than %zu", values_length,
                      values_max);
        refuse(why);
    }

    addrinfo* server = find_server(host, port);
    std::signal(SIGPIPE, sigpipe);
    int fd = connect_server(server);
    freeaddrinfo(server);

    // The name goes alone, right after the connection is made, with no terminating NUL.
    if (Nwrite(fd, name, name_length) <= 0) err("Nwrite");
    for (;;) {
        sleep(report_period_seconds);
        if (Nwrite(fd, values, values_length) <= 0) err("Nwrite");
    }
}
