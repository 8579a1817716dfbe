#include "request_gate.h"

#include <cassert>

namespace {

// A chunk's size line and the trailers of a chunked body may be this long.
constexpr std::size_t chunk_line_bound = 4096;

bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool same_name(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (static_cast<char>(a[i] | 0x20) != lower[i]) return false;
    return true;
}

// A field value's bytes: visible characters, blanks and bytes of 0x80 and above; no NUL, CR,
// LF or other control character, nor DEL.
bool valid_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A Host value: empty, or a host name or address, in brackets for IPv6, and an optional port.
bool valid_host(std::string_view v) {
    auto host_char = [](char c, bool bracketed) {
        if (is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
        if (std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos) return true;
        return bracketed && c == ':';
    };
    std::size_t i = 0;
    if (!v.empty() && v[0] == '[') {
        std::size_t close = v.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (i = 1; i < close; ++i)
            if (!host_char(v[i], true)) return false;
        i = close + 1;
    } else {
        while (i < v.size() && v[i] != ':') {
            if (!host_char(v[i], false)) return false;
            ++i;
        }
    }
    if (i == v.size()) return true;
    if (v[i] != ':') return false;
    for (++i; i < v.size(); ++i)
        if (!is_digit(v[i])) return false;
    return true;
}

// Content-Length: digits, or a list of equal ones ("5, 5"); into *value. A value of more than
// 18 digits is refused rather than read past 64 bits.
bool parse_length(std::string_view v, std::uint64_t* value) {
    bool first = true;
    *value = 0;
    while (true) {
        std::size_t comma = v.find(',');
        std::string_view item = trimmed(v.substr(0, comma));
        if (item.empty() || item.size() > 18) return false;
        std::uint64_t n = 0;
        for (char c : item) {
            if (!is_digit(c)) return false;
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (!first && n != *value) return false;
        *value = n;
        first = false;
        if (comma == std::string_view::npos) return true;
        v.remove_prefix(comma + 1);
    }
}

void release(std::string& s) {
    s.clear();
    if (s.capacity() > 1024) std::string().swap(s);
}

// Ends the gate's reading of the client: the stand-in head goes to the library and nothing
// after it.
void refuse(Gate& g, Refusal why) {
    g.out += stand_in_head;
    ++g.heads_out;
    g.refusal = why;
    g.state = Gate::shut;
    release(g.line);
    release(g.checked);
}

// Hands the checked head to the library and makes ready for the next.
void hand_on(Gate& g) {
    g.out += g.checked;
    ++g.heads_out;
    release(g.checked);
    g.head_bytes = 0;
    g.header_lines = 0;
    g.http10 = g.seen_request_line = false;
    g.has_length = g.has_coding = g.chunked_last = g.unknown_coding = false;
    g.hosts = 0;
    g.length = 0;
    g.state = Gate::head;
}

// The line without its CRLF; false for a line ended by LF alone or holding another CR.
bool strip_crlf(std::string_view line, std::string_view* content) {
    if (line.size() < 2 || line[line.size() - 2] != '\r') return false;
    *content = line.substr(0, line.size() - 2);
    return content->find('\r') == std::string_view::npos;
}

Refusal check_request_line(Gate& g, std::string_view l) {
    std::size_t sp1 = l.find(' ');
    std::size_t sp2 = sp1 == l.npos ? l.npos : l.find(' ', sp1 + 1);
    if (sp2 == l.npos || l.find(' ', sp2 + 1) != l.npos) return Refusal::bad_request;
    std::string_view method = l.substr(0, sp1), target = l.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = l.substr(sp2 + 1);
    if (!is_token(method) || target.empty()) return Refusal::bad_request;
    for (unsigned char c : target)
        if (c <= 0x20 || c >= 0x7f) return Refusal::bad_request;
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !is_digit(version[5]) ||
        version[6] != '.' || !is_digit(version[7]))
        return Refusal::bad_request;
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refusal::version_unsupported;
    g.http10 = version == "HTTP/1.0";
    return Refusal::none;
}

// Transfer-Encoding: a list of codings, of which chunked may only come last, over every line.
Refusal check_codings(Gate& g, std::string_view v) {
    if (g.http10) return Refusal::bad_request;  // framing an HTTP/1.0 recipient cannot read
    bool any = false;
    while (true) {
        std::size_t comma = v.find(',');
        std::string_view item = trimmed(v.substr(0, comma));
        if (!item.empty()) {
            any = true;
            std::size_t semi = item.find(';');
            std::string_view coding = trimmed(item.substr(0, semi));
            if (!is_token(coding) || g.chunked_last) return Refusal::bad_request;
            if (same_name(coding, "chunked")) {
                if (semi != std::string_view::npos) return Refusal::bad_request;
                g.chunked_last = true;
            } else if (!same_name(coding, "gzip") && !same_name(coding, "x-gzip") &&
                       !same_name(coding, "deflate") && !same_name(coding, "compress") &&
                       !same_name(coding, "x-compress")) {
                g.unknown_coding = true;
            }
        }
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
    g.has_coding = true;
    return any ? Refusal::none : Refusal::bad_request;
}

// A field line "name: value"; *name and *value set when it has that form.
bool split_field(std::string_view l, std::string_view* name, std::string_view* value) {
    if (l.empty() || is_blank(l[0])) return false;  // a folded line continues none here
    std::size_t colon = l.find(':');
    if (colon == std::string_view::npos || !is_token(l.substr(0, colon))) return false;
    *name = l.substr(0, colon);
    *value = trimmed(l.substr(colon + 1));
    return valid_value(*value);
}

Refusal check_header_line(Gate& g, std::string_view l, std::string_view raw) {
    if (++g.header_lines > header_line_bound) return Refusal::head_too_large;
    std::string_view name, value;
    if (!split_field(l, &name, &value)) return Refusal::bad_request;
    if (same_name(name, "content-length")) {
        std::uint64_t n = 0;
        if (!parse_length(value, &n) || (g.has_length && n != g.length))
            return Refusal::bad_request;
        g.has_length = true;
        g.length = n;
        return Refusal::none;
    }
    if (same_name(name, "transfer-encoding")) return check_codings(g, value);
    if (same_name(name, "host") && (++g.hosts > 1 || !valid_host(value)))
        return Refusal::bad_request;
    g.checked += raw;
    return Refusal::none;
}

// The head's end: the framing of its body, read in one way only.
Refusal check_head(const Gate& g) {
    if (g.has_coding && (g.has_length || !g.chunked_last)) return Refusal::bad_request;
    if (g.unknown_coding) return Refusal::not_implemented;
    if (!g.http10 && g.hosts == 0) return Refusal::bad_request;
    return Refusal::none;
}

// A complete line of a head, its line end included.
void head_line(Gate& g) {
    std::string_view content;
    if (!strip_crlf(g.line, &content)) return refuse(g, Refusal::bad_request);
    Refusal why = Refusal::none;
    if (!g.seen_request_line) {
        if (content.empty()) return release(g.line);  // an empty line before a request is let be
        why = check_request_line(g, content);
        g.seen_request_line = true;
        g.checked += g.line;
    } else if (!content.empty()) {
        why = check_header_line(g, content, g.line);
    } else {
        why = check_head(g);
        if (why == Refusal::none) {
            g.checked += "\r\n";
            if (g.has_coding)
                g.state = Gate::chunk_line;
            else if (g.length > 0)
                g.state = Gate::body_length;
            else
                hand_on(g);
        }
    }
    release(g.line);
    if (why != Refusal::none) refuse(g, why);
}

// A chunk's size line: hexadecimal digits, then nothing or extensions after a ';'.
void chunk_size_line(Gate& g) {
    std::string_view content;
    if (!strip_crlf(g.line, &content) || !valid_value(content))
        return refuse(g, Refusal::bad_request);
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (digits < content.size()) {
        char c = static_cast<char>(content[digits] | 0x20);
        unsigned d;
        if (is_digit(c))
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            break;
        size = size * 16 + d;
        ++digits;
    }
    std::string_view rest = trimmed(content.substr(digits));
    if (digits == 0 || digits > 15 || (!rest.empty() && rest[0] != ';'))
        return refuse(g, Refusal::bad_request);
    release(g.line);
    g.length = size;
    g.state = size > 0 ? Gate::chunk_data : Gate::trailer;
}

// A line of the trailers that end a chunked body; the empty one ends the request.
void trailer_line(Gate& g) {
    std::string_view content, name, value;
    if (!strip_crlf(g.line, &content)) return refuse(g, Refusal::bad_request);
    if (content.empty()) {
        release(g.line);
        return hand_on(g);
    }
    if (!split_field(content, &name, &value)) return refuse(g, Refusal::bad_request);
    release(g.line);
}

}  // namespace

void gate_feed(Gate& g, std::string_view bytes) {
    while (!bytes.empty()) {
        switch (g.state) {
            case Gate::shut:
                return;
            case Gate::body_length:
            case Gate::chunk_data: {
                std::size_t n = bytes.size() < g.length ? bytes.size() : g.length;
                bytes.remove_prefix(n);
                g.length -= n;
                if (g.length == 0 && g.state == Gate::body_length) hand_on(g);
                if (g.length == 0 && g.state == Gate::chunk_data) g.state = Gate::chunk_end;
                break;
            }
            case Gate::chunk_end: {
                // The CRLF after a chunk's data.
                g.line += bytes[0];
                bytes.remove_prefix(1);
                if (g.line.size() < 2) break;
                if (g.line != "\r\n") return refuse(g, Refusal::bad_request);
                release(g.line);
                g.state = Gate::chunk_line;
                break;
            }
            case Gate::head:
            case Gate::chunk_line:
            case Gate::trailer: {
                std::size_t lf = bytes.find('\n');
                std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
                // A head and its trailers count against one bound, a chunk's line its own.
                bool size_line = g.state == Gate::chunk_line;
                std::size_t bound = size_line ? chunk_line_bound : head_bound;
                std::size_t before = size_line ? 0 : g.head_bytes;
                if (before + g.line.size() + take > bound)
                    return refuse(
                        g, g.state == Gate::head ? Refusal::head_too_large : Refusal::bad_request);
                g.line.append(bytes.substr(0, take));
                bytes.remove_prefix(take);
                if (lf == std::string_view::npos) break;
                if (!size_line) g.head_bytes += g.line.size();
                if (g.state == Gate::head)
                    head_line(g);
                else if (g.state == Gate::chunk_line)
                    chunk_size_line(g);
                else
                    trailer_line(g);
                break;
            }
        }
    }
    assert(g.state != Gate::shut || g.line.empty());
}
