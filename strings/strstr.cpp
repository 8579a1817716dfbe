// strprim::strstr: first occurrence of pattern in text, or nullptr; an empty pattern is
// never found. A failed partial match resumes at the next text position.
#include "strprim.h"

namespace strprim {

const char* strstr(const char* text, const char* pattern) {
    // An empty pattern's first byte is the NUL, which no byte before the text's NUL equals.
    const char first = *pattern;
    for (; *text != '\0'; ++text) {
        if (*text != first) continue;
        // text[0..i) matched non-NUL pattern bytes, so text[i] is at most the text's NUL.
        std::size_t i = 1;
        while (pattern[i] != '\0' && text[i] == pattern[i]) ++i;
        if (pattern[i] == '\0') return text;
    }
    return nullptr;
}

}  // namespace strprim
