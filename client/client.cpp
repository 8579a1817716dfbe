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

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned short default_port = 5001;
// The pause ahead of every values text. The server cuts the stream into messages by its
// reads alone, so this pause is what keeps the name and each values text apart.
constexpr unsigned report_period_seconds = 10;
// The longest a connect waits for the server's answer, and one write for room in the
// connection's buffers: two periods. A connect gets the system's first four SYN
// retransmissions (1, 3, 7 and 15 s after the first SYN), so a lossy path or a backlog full
// for a moment is ridden out; a server that has taken nothing for two periods is stuck or gone.
constexpr int stall_bound_seconds = 2 * report_period_seconds;

constexpr char usage_text[] =
    "Usage: client -h host [-p port] -n STATname -v values \n"
    "       port - 5001 default\n";

sockaddr_in sinhim;  // the server's address
sockaddr_in sinme;   // the local end: wildcard address, port chosen by the system

static_assert(sizeof(sockaddr_in) == 16, "both addresses are passed with length 16");

// Writes the usage text (fixed, whatever name the program was started under) to the standard
// error stream and ends the process with status -2.
[[noreturn]] void Usage() {
    std::fputs(usage_text, stderr);
    std::exit(-2);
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

// One write of n bytes from buf to s, returning its result. A short write counts as done: the
// rest is not sent. The socket's send timeout bounds the write: one that has moved no byte when
// it passes fails with ETIMEDOUT (the system reports EAGAIN, which would read as "try again").
ssize_t Nwrite(int s, const char* buf, size_t n) {
    ssize_t done = write(s, buf, n);
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) errno = ETIMEDOUT;
    return done;
}

// Milliseconds from now to deadline on the monotonic clock, 0 once it has passed.
int ms_until(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms =
        (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms > 0 ? static_cast<int>(ms) : 0;
}

// connect of s to to, given at most seconds to be answered; 0, or -1 with errno (ETIMEDOUT
// when no answer came in time). s is blocking again afterwards.
int connect_within(int s, const sockaddr_in& to, int seconds) {
    int flags = fcntl(s, F_GETFL);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
        if (errno != EINPROGRESS) return -1;
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += seconds;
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

// atoi as the C library defines it, (int)strtol, without its undefined overflow.
int to_int(const char* word) {
    return static_cast<int>(std::strtol(word, nullptr, 10));
}

// Fills sinhim with the address of host. A text that starts with a positive number and is a
// valid dotted address is taken as it stands; every other text (also one like "12x", which is
// no address at all) is looked up, and a look-up that finds nothing ends through err.
void find_server(const char* host) {
    std::memset(&sinhim, 0, sizeof sinhim);
    in_addr numeric{};
    if (to_int(host) > 0 && inet_aton(host, &numeric) != 0) {
        sinhim.sin_family = AF_INET;
        sinhim.sin_addr = numeric;
        return;
    }
    hostent* entry = gethostbyname(host);
    if (entry == nullptr) err("bad hostname");
    sinhim.sin_family = static_cast<sa_family_t>(entry->h_addrtype);
    // Never more than the address field holds, whatever length the entry claims.
    size_t length = std::min(static_cast<size_t>(entry->h_length), sizeof sinhim.sin_addr);
    std::memcpy(&sinhim.sin_addr, entry->h_addr_list[0], length);
}

}  // namespace

int main(int argc, char** argv) {
    unsigned short port = default_port;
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
            port = static_cast<unsigned short>(to_int(value));  // low 16 bits, no range test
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

    find_server(host);
    sinhim.sin_port = htons(port);
    sinme.sin_family = AF_INET;
    sinme.sin_addr.s_addr = htonl(INADDR_ANY);
    sinme.sin_port = htons(0);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) err("socket");
    if (bind(fd, reinterpret_cast<sockaddr*>(&sinme), sizeof sinme) < 0) err("bind");
    timeval send_bound{stall_bound_seconds, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_bound, sizeof send_bound) < 0)
        err("setsockopt");
    std::signal(SIGPIPE, sigpipe);
    if (connect_within(fd, sinhim, stall_bound_seconds) < 0) err("connect");

    // The name goes alone, right after the connection is made, with no terminating NUL.
    if (Nwrite(fd, name, std::strlen(name)) <= 0) err("Nwrite");
    size_t values_length = std::strlen(values);
    for (;;) {
        sleep(report_period_seconds);
        if (Nwrite(fd, values, values_length) <= 0) err("Nwrite");
    }
}
