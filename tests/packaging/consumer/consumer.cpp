// A program of another project, built against an installed tree: it calls the primitives
// from libstrprim.a and runs dovik_update from libdovik_update.a on an engine of its own, a
// stub that records what the update asks of it. Prints "consumer: ok" and exits 0 when every
// result is the one the pages promise.
#include <dovik/update.h>
#include <strprim.h>

#include <cstdio>
#include <cstring>

namespace {

int failures = 0;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::printf("consumer: wrong: %s\n", what);
        ++failures;
    }
}

thread_vars vars;
int readinfo_calls, writeinfo_calls, rewrite_calls, log_calls;
const unsigned char* rewritten;

int check_old(table_handle*, const unsigned char*) { return 0; }

int rewrite(table_handle*, std::uint32_t, const unsigned char* record) {
    ++rewrite_calls;
    rewritten = record;
    return 0;
}

}  // namespace

// The engine operations that the update calls. The table has no keys, so no key operation
// is reached; they are defined all the same, as the archive's object refers to them.
extern "C" {
int dovik_log_file = 0;
thread_vars* _kel_thread_var(void) { return &vars; }
int _dovik_readinfo(table_handle*, int, int) { return ++readinfo_calls, 0; }
int _dovik_writeinfo(table_handle*, int) { return ++writeinfo_calls, 0; }
std::uint32_t _dovik_make_key(table_handle*, std::uint32_t, unsigned char*, const unsigned char*,
                              std::uint32_t) {
    return 0;
}
int _dovik_ck_delete(table_handle*, std::uint32_t, const unsigned char*) { return 0; }
int _dovik_ck_write(table_handle*, std::uint32_t, const unsigned char*) { return 0; }
int _dovik_log_record(int, table_handle*, const unsigned char*, std::uint32_t, int) {
    return ++log_calls, 0;
}
}

int main() {
    char buf[64];
    char* end = strmov(buf, "status");
    expect(end == buf + 6 && std::strcmp(buf, "status") == 0, "strmov");
    end = strxmov(end, " of ", "host", static_cast<const char*>(nullptr));
    expect(end == buf + 14 && std::strcmp(buf, "status of host") == 0, "strxmov");
    expect(strend(buf) == end, "strend");
    const char* text = "aaab";
    expect(strprim::strstr(text, "aab") == text + 1, "strstr");
    expect(strprim::strstr(text, "") == nullptr, "strstr of the empty pattern");
    expect(strinstr("abcabc", "ca") == 3, "strinstr");

    unsigned char key_area[max_key_image_length] = {};
    table_share share{};
    share.space_limit = 1;
    share.rewrite_record = rewrite;
    share.check_old_record = check_old;
    table_handle handle{};
    handle.share = &share;
    handle.key_area = key_area;
    const unsigned char old_record[4] = {1, 2, 3, 4};
    const unsigned char new_record[4] = {5, 6, 7, 8};

    // Refused without a current record, before the engine is entered.
    expect(dovik_update(&handle, old_record, new_record) == -1, "refusal result");
    expect(vars.error_number == error_no_current_record, "refusal error number");
    expect(readinfo_calls == 0, "refusal entered the engine");

    handle.state_bits = current_record_bit | 0x100;
    vars.error_number = 0;
    expect(dovik_update(&handle, old_record, new_record) == 0, "update result");
    expect(rewrite_calls == 1 && rewritten == new_record, "record written once");
    expect(readinfo_calls == 1 && writeinfo_calls == 1 && log_calls == 1, "engine calls");
    expect(handle.state_bits == updated_state, "state word");

    if (failures != 0) return 1;
    std::puts("consumer: ok");
    return 0;
}
