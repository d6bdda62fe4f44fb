// Word wrapping into fixed-width line buffers.
//
// The text is read token by token (a word, a run of spaces counted as one space, or a
// newline) and the tokens are placed greedily: a token that does not fit on the current
// line starts a new one, a newline always starts exactly one, and a word longer than any
// line is cut into pieces of px - 1 characters, each starting a line. A space never
// begins a line. The character at index taille - 1 is placed only when it is a space or
// a newline, so a caller passes the length plus one to keep a whole string.

#include "DecoupeTexte.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The text being read.
struct S
{
    char* chaine;
    int taille;   // number of characters to wrap
    int curseur;  // index of the next character to read
};

// The current token.
struct S2
{
    int taille;   // its length in characters
    int curseur;  // index of its first character in the text
};

// The lines built so far.
struct Buff
{
    int taille;      // number of lines
    int tailleBuff;  // bytes per line buffer
    int cursLigne;   // index of the current line
    int cursLettre;  // where the next character goes on the current line
    char** chaine;   // the line table
};

}  // namespace

// There is no sensible way to go on without memory: say so and stop, rather than
// writing through a null pointer.
static void* Allocate(size_t bytes)
{
    void* p = std::malloc(bytes > 0 ? bytes : 1);
    if (p == nullptr) {
        std::fputs("DecoupeTexte: out of memory\n", stderr);
        std::exit(1);
    }
    return p;
}

// Appends an empty line and makes it current. The table grows by one entry: a new one
// is allocated, the line pointers are copied over and the old table is freed. The line
// buffers themselves never move.
static void AddLine(Buff* b)
{
    char** table = static_cast<char**>(Allocate(sizeof(char*) * (static_cast<size_t>(b->taille) + 1)));
    if (b->taille > 0)
        std::memcpy(table, b->chaine, sizeof(char*) * static_cast<size_t>(b->taille));
    table[b->taille] = static_cast<char*>(Allocate(static_cast<size_t>(b->tailleBuff)));
    table[b->taille][0] = '\0';
    std::free(b->chaine);

    b->chaine = table;
    b->taille += 1;
    b->cursLigne = b->taille - 1;
    b->cursLettre = 0;
}

// One empty line of px bytes.
static void InitBuff(Buff* b, int px)
{
    b->taille = 0;
    b->tailleBuff = px;
    b->chaine = nullptr;
    AddLine(b);
}

static bool IsSeparator(char c) { return c == ' ' || c == '\n'; }

// Reads the token at s->curseur into s2. A run of spaces is one space token: s->curseur
// is moved onto its last space. Returns 0 when nothing more is to be placed: the text
// is over, or a word would start on the final character, which is never placed.
static int GetWord(S* s, S2* s2, Buff* /*b*/)
{
    const int p = s->curseur;
    if (p >= s->taille)
        return 0;

    const char c = s->chaine[p];
    if (c == ' ') {
        int last = p;
        while (last + 1 < s->taille && s->chaine[last + 1] == ' ')
            ++last;
        s->curseur = last;
        s2->curseur = last;
        s2->taille = 1;
        return 1;
    }
    if (c == '\n') {
        s2->curseur = p;
        s2->taille = 1;
        return 1;
    }

    const int finalIndex = s->taille - 1;
    if (p == finalIndex)
        return 0;
    int q = p + 1;
    while (q < finalIndex && !IsSeparator(s->chaine[q]))
        ++q;
    s2->curseur = p;
    s2->taille = q - p;
    return 1;
}

// Places the token on the current line: a newline places nothing (its line was started
// by the caller), a space is dropped at the start of a line, anything else is appended.
// Then terminates the line, moves past the token and clears it.
static void Copy(S* s, S2* s2, Buff* b)
{
    char* line = b->chaine[b->cursLigne];
    const char first = s->chaine[s2->curseur];
    const bool dropped = first == '\n' || (first == ' ' && b->cursLettre == 0);
    if (!dropped) {
        std::memcpy(line + b->cursLettre, s->chaine + s2->curseur, static_cast<size_t>(s2->taille));
        b->cursLettre += s2->taille;
    }
    line[b->cursLettre] = '\0';

    s->curseur = s2->curseur + s2->taille;
    s2->taille = 0;
    s2->curseur = s->curseur;
}

Texte DecoupeTexte(char* chaine, int taille, int px)
{
    // With fewer than two bytes a line could hold no character and the wrapping would
    // never end.
    if (px < 2)
        px = 2;
    // Null text or negative length: nothing to wrap.
    if (chaine == nullptr || taille < 0)
        taille = 0;

    S s = {chaine, taille, 0};
    S2 s2 = {0, 0};
    Buff b;
    InitBuff(&b, px);

    while (s.curseur < s.taille) {
        if (!GetWord(&s, &s2, &b))
            break;

        if (s2.taille >= px) {
            // Longer than any line: its first px - 1 characters start a new line and the
            // rest is read again as a word.
            s2.taille = px - 1;
            AddLine(&b);
        } else if (s2.taille >= px - b.cursLettre || s.chaine[s2.curseur] == '\n') {
            AddLine(&b);
        }
        Copy(&s, &s2, &b);
    }

    Texte result;
    result.nLignes = b.taille;
    result.tailleLigne = b.tailleBuff;
    result.txt = b.chaine;
    return result;
}

void PrintTexte(const Texte* txt)
{
    if (txt == nullptr || txt->txt == nullptr)
        return;
    for (int i = 0; i < txt->nLignes; ++i)
        std::printf("\n%d : %s", i, txt->txt[i]);
}

void Texte_Free(Texte* txt)
{
    if (txt == nullptr)
        return;
    if (txt->txt != nullptr) {
        for (int i = 0; i < txt->nLignes; ++i)
            std::free(txt->txt[i]);
        std::free(txt->txt);
    }
    txt->txt = nullptr;
    txt->nLignes = 0;
    txt->tailleLigne = 0;
}
