/*
 * Checks how DecoupeTexte cuts a text into lines of a given width, then how PrintTexte writes them
 * and Texte_Free releases them. Most cases go through Wrapped, which copies the text into a buffer
 * of the stated length, wraps it and frees the result. The table fixes the rules for spaces, line
 * ends, long words and odd sizes; the later tests cover null input, embedded NULs, buffer sizes
 * and repeated frees.
 */
#include "DecoupeTexte.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Wraps `text` read through a buffer of exactly `taille` bytes, so that a read past the
// contract shows up under AddressSanitizer, and frees the lines when it goes away.
class Wrapped
{
public:
    Wrapped(const std::string& text, int taille, int px)
        : bytes_(text.begin(), text.end())
    {
        // Resizing cuts the text or pads it with zero bytes: "abc" with taille 4 gains one zero,
        // which serves as its terminator. A negative taille gives an empty buffer but is still
        // passed on unchanged.
        bytes_.resize(taille > 0 ? static_cast<size_t>(taille) : 0);  // taille may count the terminator
        texte_ = DecoupeTexte(bytes_.data(), taille, px);
    }
    ~Wrapped() { Texte_Free(&texte_); }
    // Wrapped owns the lines in texte_, so a copy would free the same pointers a second time.
    Wrapped(const Wrapped&) = delete;
    Wrapped& operator=(const Wrapped&) = delete;

    Texte& texte() { return texte_; }

    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        // Each string is built from a char pointer and ends at the first NUL, so a line holding
        // one has to be compared as raw memory instead.
        for (int i = 0; i < texte_.nLignes; ++i)
            out.emplace_back(texte_.txt[i]);
        return out;
    }

private:
    std::vector<char> bytes_;
    Texte texte_;
};

constexpr int kOwnLength = -100;  // stands for "the text's own length"

struct WrapCase
{
    const char* name;
    std::string text;
    int taille;
    int px;
    std::vector<std::string> lines;
};

void PrintTo(const WrapCase& c, std::ostream* out) { *out << c.name; }

class DecoupeTexteWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(DecoupeTexteWrap, GivesTheExpectedLines)
{
    const WrapCase& c = GetParam();
    const int taille = c.taille == kOwnLength ? static_cast<int>(c.text.size()) : c.taille;
    Wrapped w(c.text, taille, c.px);
    EXPECT_EQ(w.lines(), c.lines);
    EXPECT_EQ(w.texte().nLignes, static_cast<int>(c.lines.size()));
    // A width counts the terminator, so 2 is the least that holds a character; smaller and
    // negative widths are raised to it.
    EXPECT_EQ(w.texte().tailleLigne, c.px < 2 ? 2 : c.px);
}

const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// Two rules explain most rows. The last of the taille bytes is dropped unless it is a space or a
// newline, so "abc" gives "ab" with 3 and "abc" with 4, where the terminator goes instead. A line
// holds px - 1 characters: at px 8, "aaa bbb" fills one and the next word moves down. A word too
// long for any line first ends the current line, even an empty one, and is then cut in pieces.
INSTANTIATE_TEST_SUITE_P(
    Table, DecoupeTexteWrap,
    ::testing::Values(
        WrapCase{"Empty", "", 0, 20, {""}},
        WrapCase{"FinalCharacterDropped", "abc", kOwnLength, 20, {"ab"}},
        WrapCase{"TerminatorCountedKeepsTheWholeString", "abc", 4, 20, {"abc"}},
        WrapCase{"FinalSpaceKept", "ab ", kOwnLength, 20, {"ab "}},
        WrapCase{"FinalNewlineStartsALine", "ab\n", kOwnLength, 20, {"ab", ""}},
        WrapCase{"Menu", "New Game\nContinue Game\nMagasin\nEditeur\nQuitter ", kOwnLength, 20,
                 {"New Game", "Continue Game", "Magasin", "Editeur", "Quitter "}},
        WrapCase{"LeadingAndDoubleSpacesCollapse", "   lead  two", kOwnLength, 20, {"lead tw"}},
        WrapCase{"WordThatDoesNotFitMovesDown", "aaa bbb ccc", kOwnLength, 8, {"aaa bbb", "cc"}},
        WrapCase{"LineMayEndWithASpace", "ab cde fg", kOwnLength, 6, {"ab ", "cde f"}},
        WrapCase{"SpaceMeetingAFullLineIsDropped", "word ", kOwnLength, 5, {"word", ""}},
        WrapCase{"TwoNewlinesLeaveAnEmptyLine", "a\n\nb ", kOwnLength, 20, {"a", "", "b "}},
        WrapCase{"LeadingNewline", "\nhello", kOwnLength, 20, {"", "hell"}},
        WrapCase{"OnlySpaces", "     ", kOwnLength, 20, {""}},
        WrapCase{"OnlyNewlines", "\n\n", kOwnLength, 20, {"", "", ""}},
        WrapCase{"TabsAndReturnsAreWordCharacters", "a\tb\rc ", kOwnLength, 20, {"a\tb\rc "}},
        WrapCase{"TenLettersFitOnceTheLastIsDropped", std::string(10, 'a'), kOwnLength, 10,
                 {std::string(9, 'a')}},
        WrapCase{"ElevenLettersAreCut", std::string(11, 'a'), kOwnLength, 10,
                 {"", std::string(9, 'a'), "a"}},
        WrapCase{"LongWordCutInPiecesThenTextFollows", kAlphabet + " end", kOwnLength, 10,
                 {"", "abcdefghi", "jklmnopqr", "stuvwxyz ", "en"}},
        WrapCase{"NegativeLengthIsEmpty", "abc", -3, 20, {""}},
        // Widths below 2 are taken as 2: one character per line.
        WrapCase{"WidthZero", "abc d", kOwnLength, 0, {"", "a", "b", "c", ""}},
        WrapCase{"WidthOne", "ab", 3, 1, {"", "a", "b"}},
        WrapCase{"NegativeWidth", "x y", 4, -7, {"x", "y"}}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

TEST(DecoupeTexte, NullTextGivesOneEmptyLine)
{
    // The length of 12 must not be used when the pointer is null.
    Texte t = DecoupeTexte(nullptr, 12, 20);
    ASSERT_EQ(t.nLignes, 1);
    EXPECT_STREQ(t.txt[0], "");
    Texte_Free(&t);
}

TEST(DecoupeTexte, NulInsideAWordIsPlacedLikeAnyCharacter)
{
    // The explicit length keeps the NUL and what follows it; without it the string would stop at
    // "ab". Nine bytes are compared so that the terminator is checked too.
    const std::string text("ab\0cd ef", 8);
    Wrapped w(text, 9, 20);
    ASSERT_EQ(w.texte().nLignes, 1);
    EXPECT_EQ(0, std::memcmp(w.texte().txt[0], "ab\0cd ef", 9));
}

TEST(DecoupeTexte, EveryLineBufferHasTheRequestedSize)
{
    // A line is filled up to px - 1 characters; its terminator is the buffer's last byte.
    Wrapped w(std::string(40, 'x'), 41, 7);
    ASSERT_EQ(w.texte().nLignes, 8);
    for (int i = 1; i < w.texte().nLignes - 1; ++i)
        EXPECT_EQ(std::strlen(w.texte().txt[i]), 6u);
    EXPECT_STREQ(w.texte().txt[7], "xxxx");
}

TEST(PrintTexte, WritesIndexAndLinePerLine)
{
    Wrapped w("ab\ncd", 6, 20);
    ::testing::internal::CaptureStdout();
    PrintTexte(&w.texte());
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n0 : ab\n1 : cd");
}

TEST(Texte_Free, EmptiesTheRecordAndIsHarmlessTwice)
{
    // The cast is needed to pass a literal and holds only as long as DecoupeTexte does not write
    // to its input. The 14 is 13 characters plus the terminator.
    Texte t = DecoupeTexte(const_cast<char*>("one two three"), 14, 5);
    ASSERT_GT(t.nLignes, 1);

    Texte_Free(&t);
    EXPECT_EQ(t.nLignes, 0);
    EXPECT_EQ(t.tailleLigne, 0);
    EXPECT_EQ(t.txt, nullptr);

    // The second call finds the null pointer and zero count left by the first, so it has nothing
    // to release.
    Texte_Free(&t);
    EXPECT_EQ(t.nLignes, 0);
    EXPECT_EQ(t.txt, nullptr);

    ::testing::internal::CaptureStdout();
    PrintTexte(&t);
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // Nothing is asserted here: the test passes if the call returns.
    Texte_Free(nullptr);
}

}  // namespace
