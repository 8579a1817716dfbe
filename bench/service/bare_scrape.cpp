// bare_scrape: the baseline beside the exporter in the service benchmarks. Per connection it
// reads one request, takes one block copy of the segment and formats by hand, into one
// buffer, what a scrape reports of each registered entry (whether it is current, and its
// values text as a label, both with the label escapes of the text format), then writes a
// plain HTTP response and closes. One connection at a time; runs until killed.
//
//   bare_scrape shmkey port      ("READY" on the standard error once it listens)

#include <netinet/in.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stat_table.h"

namespace {

STATtable copy;
char body[1 << 20];  // 300 entries of escaped texts fit many times over
char head[256];

// Appends text[0..len) to at with backslash, double quote and line feed escaped.
char* escaped(char* at, const char* text, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (c == '\\' || c == '"') {
            *at++ = '\\';
            *at++ = c;
        } else if (c == '\n') {
            *at++ = '\\';
            *at++ = 'n';
        } else {
            *at++ = c;
        }
    }
    return at;
}

char* append(char* at, const char* text) {
    size_t len = std::strlen(text);
    std::memcpy(at, text, len);
    return at + len;
}

size_t format(const STATtable* table) {
    std::memcpy(&copy, table, stat_table_size);
    int count = copy.count < 0 ? 0 : copy.count > stat_max_entries ? stat_max_entries : copy.count;
    char* at = body;
    at += std::snprintf(at, 128, "stat_table_entries %d\n", count);
    for (int i = 0; i < count; ++i) {
        const STATentry& e = copy.entry[i];
        size_t name_len = strnlen(e.name, stat_name_size - 1);
        at = append(at, "stat_up{name=\"");
        at = escaped(at, e.name, name_len);
        at = append(at, e.active != 0 ? "\"} 1\n" : "\"} 0\n");
        at = append(at, "stat_values_info{name=\"");
        at = escaped(at, e.name, name_len);
        at = append(at, "\",values=\"");
        at = escaped(at, e.values, strnlen(e.values, stat_values_size - 1));
        at = append(at, "\"} 1\n");
    }
    return static_cast<size_t>(at - body);
}

void write_all(int s, const char* data, size_t len) {
    while (len > 0) {
        ssize_t put = write(s, data, len);
        if (put <= 0) return;
        data += put;
        len -= static_cast<size_t>(put);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bare_scrape shmkey port\n");
        return 2;
    }
    int id = shmget(std::atoi(argv[1]), stat_table_size, 0);
    if (id < 0) return 2;
    void* table = shmat(id, nullptr, SHM_RDONLY);
    if (table == reinterpret_cast<void*>(-1)) return 2;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    me.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[2])));
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&me), sizeof me) < 0 ||
        listen(listener, SOMAXCONN) < 0) {
        std::perror("bare_scrape: listen");
        return 2;
    }
    std::fputs("READY\n", stderr);
    std::fflush(stderr);
    char request[4096];
    for (;;) {
        int conn = accept(listener, nullptr, nullptr);
        if (conn < 0) continue;
        // The request ends with an empty line; a few reads at most.
        size_t got = 0;
        for (int reads = 0; reads < 16 && got < sizeof request - 1; ++reads) {
            ssize_t n = read(conn, request + got, sizeof request - 1 - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
            request[got] = '\0';
            if (std::strstr(request, "\r\n\r\n") != nullptr) break;
        }
        if (got > 0) {
            size_t len = format(static_cast<const STATtable*>(table));
            int head_len = std::snprintf(head, sizeof head,
                                         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; "
                                         "version=0.0.4\r\nContent-Length: %zu\r\n"
                                         "Connection: close\r\n\r\n",
                                         len);
            write_all(conn, head, static_cast<size_t>(head_len));
            write_all(conn, body, len);
        }
        close(conn);
    }
}
