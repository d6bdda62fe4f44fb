// libFuzzer target for DecoupeTexte: arbitrary bytes, lengths and widths, and the
// invariants every wrapping must keep.
//
// Input layout: byte 0 is the width (px = byte - 2, so widths below 2 come up too),
// bytes 1 and 2 choose how many of the remaining bytes are passed as taille (all of
// them when the high bit is set, else the value modulo their count plus one), the rest
// is the text. The text is copied into a buffer of exactly taille bytes, so any read
// past the contract is caught by AddressSanitizer.
//
// A NUL is an ordinary word character for the wrapper but ends a line as a C string.
// The text is therefore wrapped twice: once as given, and once with every NUL replaced
// by another word character. The second run gets the full content check; the first
// must give the same lines byte for byte, a NUL where the second has the stand-in.

#include "DecoupeTexte.h"
#include "UnitCpuLimit.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kNulStandIn = '\x01';

// A broken invariant aborts, which libFuzzer reports as a crash with its input.
[[noreturn]] void Fail(const char* what, int lineIndex)
{
    std::fprintf(stderr, "DecoupeTexte invariant broken: %s (line index %d)\n", what, lineIndex);
    std::abort();
}

#define CHECK(cond, lineIndex)          \
    do {                                \
        if (!(cond))                    \
            Fail(#cond, lineIndex);     \
    } while (0)

// Wraps `bytes` read through a heap buffer of exactly bytes.size() bytes.
Texte Wrap(const std::vector<char>& bytes, int px)
{
    char* buffer = static_cast<char*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty())
        std::memcpy(buffer, bytes.data(), bytes.size());
    Texte t = DecoupeTexte(buffer, static_cast<int>(bytes.size()), px);
    std::free(buffer);
    return t;
}

// Lengths of the lines, checking what holds whatever the text: every line is
// terminated within its buffer, holds no newline, starts with no space and holds no
// two spaces in a row.
std::vector<size_t> CheckShape(const Texte& t, int px, size_t taille)
{
    CHECK(t.nLignes >= 1, -1);
    CHECK(static_cast<size_t>(t.nLignes) <= taille + 1, -1);  // each new line consumes a character
    CHECK(t.tailleLigne == (px < 2 ? 2 : px), -1);
    CHECK(t.txt != nullptr, -1);

    std::vector<size_t> lengths;
    for (int i = 0; i < t.nLignes; ++i) {
        const char* line = t.txt[i];
        CHECK(line != nullptr, i);
        const void* end = std::memchr(line, '\0', static_cast<size_t>(t.tailleLigne));
        CHECK(end != nullptr, i);  // strlen(line) < tailleLigne
        const size_t n = static_cast<size_t>(static_cast<const char*>(end) - line);
        CHECK(std::memchr(line, '\n', n) == nullptr, i);
        CHECK(n == 0 || line[0] != ' ', i);
        for (size_t k = 1; k < n; ++k)
            CHECK(!(line[k] == ' ' && line[k - 1] == ' '), i);
        lengths.push_back(n);
    }
    return lengths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const UnitCpuLimit limit(10);
    const int px = static_cast<int>(data[0]) - 2;
    const size_t available = size - 3;
    const unsigned selector = data[1] | (static_cast<unsigned>(data[2]) << 8);
    const size_t taille = (selector & 0x8000u) ? available : selector % (available + 1);
    const char* text = reinterpret_cast<const char*>(data + 3);

    const std::vector<char> raw(text, text + taille);
    std::vector<char> mapped(raw);
    for (char& c : mapped)
        if (c == '\0')
            c = kNulStandIn;

    Texte wrappedRaw = Wrap(raw, px);
    Texte wrapped = Wrap(mapped, px);
    CheckShape(wrappedRaw, px, taille);
    const std::vector<size_t> lengths = CheckShape(wrapped, px, taille);

    // Every character but spaces and newlines comes out once, in order. The character
    // at index taille - 1 is placed only when it is a space or a newline, which this
    // comparison skips anyway, so it is left out.
    std::string expected;
    size_t newlines = 0;
    for (size_t i = 0; i < taille; ++i) {
        if (mapped[i] == '\n')
            ++newlines;
        else if (i + 1 < taille && mapped[i] != ' ')
            expected += mapped[i];
    }
    std::string placed;
    for (int i = 0; i < wrapped.nLignes; ++i)
        for (size_t k = 0; k < lengths[static_cast<size_t>(i)]; ++k)
            if (wrapped.txt[i][k] != ' ')
                placed += wrapped.txt[i][k];
    CHECK(placed == expected, -1);
    // Each newline starts exactly one line.
    CHECK(static_cast<size_t>(wrapped.nLignes) >= newlines + 1, -1);

    // NULs take their place like any word character.
    CHECK(wrappedRaw.nLignes == wrapped.nLignes, -1);
    for (int i = 0; i < wrapped.nLignes; ++i) {
        const char* a = wrappedRaw.txt[i];
        const char* b = wrapped.txt[i];
        const size_t n = lengths[static_cast<size_t>(i)];
        for (size_t k = 0; k < n; ++k)
            CHECK(a[k] == b[k] || (a[k] == '\0' && b[k] == kNulStandIn), i);
        CHECK(a[n] == '\0', i);
    }

    Texte_Free(&wrappedRaw);
    Texte_Free(&wrapped);
    CHECK(wrapped.txt == nullptr && wrapped.nLignes == 0 && wrapped.tailleLigne == 0, -1);
    Texte_Free(&wrapped);
    return 0;
}
