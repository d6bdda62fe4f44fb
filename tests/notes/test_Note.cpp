/*
 * Checks the Note class through its public interface: construction, setters, names, moves by scale
 * degrees and comparisons. Most checks are table-driven: a struct holds the inputs and expected
 * results of one row, a TEST_P body builds notes from that row, and the INSTANTIATE_TEST_SUITE_P
 * below it supplies the rows. Plain TEST bodies cover what needs a sequence of calls on one note,
 * such as chained increments or sorting. Many of them compare the text written by Print, which
 * shows degree, alteration and octave at once but not the duration, so that is checked separately.
 */
#include "notes/Note.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Takes the note by value, so const notes and temporaries can be passed and Print runs on a
// non-const copy.
std::string printed(Note n)
{
    std::ostringstream out;
    n.Print(out);
    return out.str();
}

// A note of the given degree and octave, without alteration, lasting a Noire.
Note plain(int degree, int octave) { return Note(degree, octave, 0.0, 250.0); }

// ---------------------------------------------------------------- construction

struct SetterCase
{
    int note, octav;
    double temp;
    // The want fields differ from the inputs only where an input is out of range and a default
    // takes its place.
    int wantNote, wantOctav;
    double wantTemp;
};

class NoteSetters : public ::testing::TestWithParam<SetterCase> {};

TEST_P(NoteSetters, KeepValidValuesAndReplaceInvalidOnesByDefaults)
{
    const SetterCase& c = GetParam();
    // Runs the same checks on the constructor and on Note::note, so the two must agree on every
    // row.
    for (const Note& n : {Note(c.note, c.octav, 0.25, c.temp), Note::note(c.note, c.octav, 0.25, c.temp)}) {
        EXPECT_EQ(n.getNoteValue(), c.wantNote);
        EXPECT_EQ(n.getOctav(), c.wantOctav);
        // Exact comparison is right here: a valid duration must come back as the very same double,
        // and the expected value is never NaN, which would not equal itself.
        EXPECT_EQ(n.getTemp(), c.wantTemp);
        EXPECT_EQ(n.getAlteration(), 0.25);  // stored unchanged
    }
}

// Valid ranges are 0 to 7 for the degree, 1 to 7 for the octave and anything above zero for the
// duration, infinity included. Each field is judged on its own: in the third row only the duration
// is replaced. A check written as temp <= 0 would let NaN through, because every ordered
// comparison with NaN is false.
INSTANTIATE_TEST_SUITE_P(
    Table, NoteSetters,
    ::testing::Values(
        SetterCase{9, 0, 0.0, 1, 4, 250},         // all invalid: Do, octave 4, Noire
        SetterCase{-1, 8, -5.0, 1, 4, 250},
        SetterCase{0, 1, NAN, 0, 1, 250},         // the rest is a valid degree; NaN is not a duration
        SetterCase{7, 7, 0.001, 7, 7, 0.001},     // bounds are kept
        SetterCase{1, 1, 187.5, 1, 1, 187.5},
        SetterCase{5, 3, INFINITY, 5, 3, INFINITY},
        SetterCase{INT_MIN, INT_MAX, -INFINITY, 1, 4, 250}));

TEST(Note, SettersApplyTheSameRulesAfterConstruction)
{
    // Starts from degree 3 and octave 5, which differ from the defaults 1 and 4, so a setter that
    // merely ignored a bad value would be noticed.
    Note n = plain(3, 5);
    n.setNote(8);
    n.setOctav(0);
    n.setTemp(0.0);
    n.setAlteration(-3.5);
    EXPECT_EQ(n.getNoteValue(), 1);
    EXPECT_EQ(n.getOctav(), 4);
    EXPECT_EQ(n.getTemp(), 250.0);
    EXPECT_EQ(n.getAlteration(), -3.5);
}

// ---------------------------------------------------------------- names

TEST(Note, DegreeNames)
{
    const char* const names[] = {"Silence", "Do", "Re", "Mi", "Fa", "Sol", "La", "Si"};
    for (int degree = 0; degree <= 7; ++degree)
        EXPECT_EQ(plain(degree, 4).getNote(), names[degree]) << "degree " << degree;
}

struct TempCase
{
    double temp;
    const char* name;
};

class NoteTempNames : public ::testing::TestWithParam<TempCase> {};

// The duration passes through the constructor before it is named, which is why the row with 0
// expects the name of 250.
TEST_P(NoteTempNames, MatchOnlyExactDurations)
{
    EXPECT_EQ(Note(1, 4, 0.0, GetParam().temp).getTempString(), GetParam().name);
}

// A starred name is one and a half times the plain one: 750 = 500 * 1.5 and 375 = 250 * 1.5. For
// 125 the product is 187.5, but the named value is the whole number 187, so 187.5 itself has no
// name.
INSTANTIATE_TEST_SUITE_P(
    Table, NoteTempNames,
    ::testing::Values(TempCase{500, "Blanche"}, TempCase{250, "Noire"}, TempCase{125, "Croche"},
                      TempCase{62, "Double croche"}, TempCase{750, "Blanche *"},
                      TempCase{375, "Noire *"}, TempCase{187, "Croche *"},
                      TempCase{93, "Double croche *"}, TempCase{187.5, "Temps NULL"},
                      TempCase{62.5, "Temps NULL"}, TempCase{250000, "Temps NULL"},
                      TempCase{249.999, "Temps NULL"}, TempCase{0, "Noire"} /* 0 becomes 250 */));

struct AlterationCase
{
    double alteration;
    const char* signs;
};

class NoteAlterations : public ::testing::TestWithParam<AlterationCase> {};

TEST_P(NoteAlterations, OneSignPerHalfToneTruncatedTowardZero)
{
    EXPECT_EQ(Note(1, 4, GetParam().alteration, 250).getAlterationString(), GetParam().signs);
}

// The number of signs is the alteration times two with the fraction dropped: 0.75 gives 1.5, hence
// one #, and -1.5 gives -3, hence bbb. Rounding down instead would turn -0.25 into one b. NaN has
// no integer value to convert to, and must give no sign.
INSTANTIATE_TEST_SUITE_P(
    Table, NoteAlterations,
    ::testing::Values(AlterationCase{0.0, ""}, AlterationCase{0.25, ""}, AlterationCase{-0.25, ""},
                      AlterationCase{0.5, "#"}, AlterationCase{0.75, "#"}, AlterationCase{1.0, "##"},
                      AlterationCase{-0.5, "b"}, AlterationCase{-0.75, "b"},
                      AlterationCase{-1.5, "bbb"}, AlterationCase{NAN, ""}));

TEST(Note, OctaveStringIsOneDigit)
{
    for (int octave = 1; octave <= 7; ++octave)
        EXPECT_EQ(plain(1, octave).getOctaveString(), std::to_string(octave));
}

TEST(Note, PrintWritesNameSignsAndOctaveWithoutSeparators)
{
    EXPECT_EQ(printed(plain(1, 4)), "Do4");
    EXPECT_EQ(printed(Note(5, 3, 0.5, 250)), "Sol#3");
    EXPECT_EQ(printed(plain(0, 4)), "Silence4");
    // -1.0 is two half tones down, so bb stands between Mi and the octave 2.
    EXPECT_EQ(printed(Note(3, 2, -1.0, 93)), "Mibb2");
    EXPECT_EQ(printed(Note(9, 0, 0.0, 0.0)), "Do4");
}

// ---------------------------------------------------------------- moves

struct MoveCase
{
    int degree, octave, by;
    int wantDegree, wantOctave;
};

class NoteMoves : public ::testing::TestWithParam<MoveCase> {};

TEST_P(NoteMoves, AddNoteCarriesIntoTheOctave)
{
    const MoveCase& c = GetParam();
    // Uses an alteration and a duration other than the defaults, so a move that rebuilt the note
    // without them would fail.
    Note n(c.degree, c.octave, 0.5, 375);
    n.addNote(c.by);
    EXPECT_EQ(n.getNoteValue(), c.wantDegree);
    EXPECT_EQ(n.getOctav(), c.wantOctave);
    EXPECT_EQ(n.getAlteration(), 0.5);  // a move changes degree and octave only
    EXPECT_EQ(n.getTemp(), 375);
}

// Count degrees from zero, add the move, then divide by 7 rounding down: the quotient shifts the
// octave and the remainder is the new degree. For Do4 - 8, 0 - 8 = -8 gives quotient -2 and
// remainder 6, hence Si2. The C++ operators / and % round toward zero (-8 % 7 is -1), so negative
// moves need a correction. In the INT_MAX row, adding the move to degree 1 in int would overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, NoteMoves,
    ::testing::Values(
        MoveCase{7, 4, 1, 1, 5},      // Si4 + 1 = Do5
        MoveCase{1, 4, -1, 7, 3},     // Do4 - 1 = Si3
        MoveCase{1, 4, -8, 7, 2},     // Do4 - 8 = Si2
        MoveCase{7, 4, 7, 7, 5},      // Si4 + 7 = Si5
        MoveCase{1, 4, 0, 1, 4},      // no move
        MoveCase{2, 4, 5, 7, 4},      // within the octave
        MoveCase{3, 4, 5, 1, 5},      // Mi4 + 5 = Do5
        MoveCase{5, 4, 14, 5, 6},     // two octaves up
        MoveCase{1, 4, -7, 1, 3},     // one octave down
        MoveCase{4, 4, -10, 1, 3},    // Fa4 - 10 = Do3
        MoveCase{2, 4, -2, 7, 3},     // Re4 - 2 = Si3
        // Leaving octaves 1..7 resets the octave to 4, not to the nearer bound;
        // the degree is still the moved one.
        MoveCase{7, 7, 1, 1, 4},      // Si7 + 1 = Do4
        MoveCase{1, 1, -1, 7, 4},     // Do1 - 1 = Si4
        MoveCase{7, 7, 8, 1, 4},
        MoveCase{1, 2, -15, 7, 4},
        // Extreme moves: 2^31 - 1 is 1 mod 7, -2^31 is -2 mod 7.
        MoveCase{1, 4, INT_MAX, 2, 4},
        MoveCase{1, 4, INT_MIN, 6, 4},
        // A rest never moves.
        MoveCase{0, 4, 3, 0, 4},
        MoveCase{0, 7, 1, 0, 7},
        MoveCase{0, 1, -1, 0, 1}));

TEST(Note, IncrementAndDecrementYieldTheMovedNoteItself)
{
    Note n = plain(7, 4);
    // A non-const reference binds only to an lvalue, so this compiles only while postfix ++
    // returns a reference, unlike the built-in operator, which yields the old value.
    Note& up = n++;
    EXPECT_EQ(&up, &n);
    EXPECT_EQ(printed(n), "Do5");

    Note& down = n--;
    EXPECT_EQ(&down, &n);
    EXPECT_EQ(printed(n), "Si4");

    n++++;  // the yielded reference is an lvalue: both moves land on n
    // Si4 goes to Do5, then to Re5. Had the first ++ yielded a copy, the second move would be lost
    // and n would stay at Do5.
    EXPECT_EQ(printed(n), "Re5");

    Note rest = plain(0, 4);
    rest++;
    rest--;
    EXPECT_EQ(printed(rest), "Silence4");
}

TEST(Note, PlusAndMinusReturnAMovedCopyAndLeaveTheSourceUnchanged)
{
    const Note mi = Note(3, 4, 0.5, 125);

    const Note up = mi + 2;
    EXPECT_EQ(printed(up), "Sol#4");
    EXPECT_EQ(up.getTempString(), "Croche");

    const Note down = mi - 3;
    EXPECT_EQ(printed(down), "Si#3");

    // INT_MIN cannot be negated in int, so minus cannot simply pass the negated count on to plus.
    // The octave is 4 here because the huge move leaves the range and resets it.
    EXPECT_EQ(printed(mi - INT_MIN), "Sol#4");  // -INT_MIN degrees, i.e. 2 mod 7 up
    EXPECT_EQ(printed(Note(mi) + -3), printed(down));

    // Checked after all the operations above, so a change made by any of them would show.
    EXPECT_EQ(printed(mi), "Mi#4");
    EXPECT_EQ(mi.getTemp(), 125);

    const Note rest = plain(0, 4);
    EXPECT_EQ(printed(rest + 5), "Silence4");
    EXPECT_EQ(printed(rest - 5), "Silence4");
}

// ---------------------------------------------------------------- comparisons

struct CompareCase
{
    Note a, b;
    bool lt, gt, le, ge, eq;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to describe a failing
// row, instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const CompareCase& c)
{
    return out << printed(c.a) << " vs " << printed(c.b);
}

class NoteComparisons : public ::testing::TestWithParam<CompareCase> {};

TEST_P(NoteComparisons, OrderByOctaveThenScaleDegree)
{
    const CompareCase& c = GetParam();
    EXPECT_EQ(c.a < c.b, c.lt);
    EXPECT_EQ(c.a > c.b, c.gt);
    EXPECT_EQ(c.a <= c.b, c.le);
    EXPECT_EQ(c.a >= c.b, c.ge);
    EXPECT_EQ(c.a == c.b, c.eq);
    EXPECT_EQ(c.a != c.b, !c.eq);
}

// A rest has degree 0, so it sorts below Do of its own octave but above Si of the octave beneath.
// Equality covers octave and degree only: equal notes may still differ in sound and length, and Do
// with two sharps stays below Re.
INSTANTIATE_TEST_SUITE_P(
    Table, NoteComparisons,
    ::testing::Values(
        //          a            b             <      >      <=     >=     ==
        CompareCase{plain(1, 4), plain(2, 4), true, false, true, false, false},    // Do4, Re4
        CompareCase{plain(2, 4), plain(1, 4), false, true, false, true, false},    // Re4, Do4
        CompareCase{plain(5, 4), plain(7, 4), true, false, true, false, false},    // Sol4, Si4
        CompareCase{plain(7, 4), plain(5, 4), false, true, false, true, false},    // Si4, Sol4
        CompareCase{plain(7, 3), plain(1, 4), true, false, true, false, false},    // Si3, Do4
        CompareCase{plain(1, 5), plain(7, 4), false, true, false, true, false},    // Do5, Si4
        CompareCase{plain(0, 4), plain(1, 4), true, false, true, false, false},    // rest below Do
        CompareCase{plain(0, 5), plain(7, 4), false, true, false, true, false},    // octave first
        CompareCase{plain(1, 4), plain(1, 5), true, false, true, false, false},    // Do4, Do5
        CompareCase{plain(0, 4), plain(0, 4), false, false, true, true, true},
        // Alteration and duration are not compared.
        CompareCase{Note(1, 4, 0.5, 125), Note(1, 4, -0.5, 500), false, false, true, true, true},
        CompareCase{Note(1, 4, 1.0, 125), Note(2, 4, 0.0, 500), true, false, true, false, false}));

// The 24 notes all differ in octave or degree, so exactly one sorted order exists and it does not
// matter that std::sort is not stable. The closing loops also compare each note with itself, where
// only == may hold.
TEST(Note, SortingGivesTheScaleInOrder)
{
    std::vector<Note> notes;
    for (int octave : {5, 3, 4})
        for (int degree : {5, 7, 0, 1, 6, 3, 2, 4})
            notes.push_back(plain(degree, octave));
    std::sort(notes.begin(), notes.end());

    std::string order;
    for (const Note& n : notes)
        order += printed(n) + " ";
    EXPECT_EQ(order,
              "Silence3 Do3 Re3 Mi3 Fa3 Sol3 La3 Si3 "
              "Silence4 Do4 Re4 Mi4 Fa4 Sol4 La4 Si4 "
              "Silence5 Do5 Re5 Mi5 Fa5 Sol5 La5 Si5 ");

    // Exactly one of <, ==, > holds for every pair.
    for (const Note& a : notes)
        for (const Note& b : notes)
            EXPECT_EQ((a < b) + (a == b) + (a > b), 1) << printed(a) << " " << printed(b);
}

}  // namespace
