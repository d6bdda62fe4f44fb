#ifndef RENDER_MELODICRENDER4_H
#define RENDER_MELODICRENDER4_H

// Channel 4: a phrase of 15 broken-chord notes over Do, Sol and Fa, five notes per chord,
// each a random tone of its chord (root, third or fifth) with a random duration (Croche,
// Noire or Blanche). The whole phrase is composed and printed first, then played.
//
// All of the work happens in the constructor; compose and printPhrase are kept apart so
// the phrase can be checked without playing it.

#include <SDL.h>

#include <cstdio>
#include <vector>

#include "instrument/Instrument.h"
#include "notes/Note.h"
#include "render/RenderSupport.h"

class MelodicRender4
{
public:
    static constexpr int kNombreNotes = 15;

    explicit MelodicRender4(InstrumentMaker makeInstrument = NewPianoMid) : i(nullptr)
    {
        i = makeInstrument();
        const std::vector<Note> vectNote = compose();
        printPhrase(vectNote);
        for (const Note& n : vectNote)
            play(n);
    }

    virtual ~MelodicRender4() { delete i; }

    MelodicRender4(const MelodicRender4&) = delete;
    MelodicRender4& operator=(const MelodicRender4&) = delete;

    // A uniform integer in [min, max]; the class's first call seeds the C generator.
    static int Alea(int min, int max) { return SeededAlea<MelodicRender4>(min, max); }

    // A Noire, a Blanche or a Croche, one time in three each.
    static int RendNoteTemp()
    {
        switch (Alea(0, 2)) {
        case 0:
            return 250;
        case 1:
            return 500;
        default:
            return 125;
        }
    }

    // A tone of the chord built on the degree note: root, third or fifth, kept in 1..7.
    static int RendNoteAccord(int note)
    {
        int accord = note;
        switch (Alea(0, 2)) {
        case 1:
            accord = note + 2;
            break;
        case 2:
            accord = note + 4;
            break;
        default:
            break;
        }
        return accord > 7 ? accord - 7 : accord;
    }

    // The phrase: for each note the duration is drawn first, then the tone. The chord
    // root is Do for notes 1 to 5, Sol for 6 to 10 and Fa for 11 to 15.
    static std::vector<Note> compose()
    {
        std::vector<Note> vectNote;
        Note n(1, 4, 0.0, 250000.0);
        int root = 1;
        for (int k = 0; k < kNombreNotes; k++) {
            const int temp = RendNoteTemp();
            if (k == 0)
                root = 1;
            else if (k == 5)
                root = 5;
            else if (k == 10)
                root = 4;
            const int accord = RendNoteAccord(root);
            n.setNote(accord);
            n.setTemp(temp);
            vectNote.push_back(n);
        }
        return vectNote;
    }

    // One console line per note, degree then duration; each line end comes first, so
    // the last line stays open.
    static void printPhrase(const std::vector<Note>& vectNote)
    {
        for (const Note& n : vectNote) {
            printf("\n");
            fflush(stdout);
            printf("%d %d", n.getNoteValue(), static_cast<int>(n.getTemp()));
        }
        fflush(stdout);
    }

    // Starts the note and waits out its duration.
    void play(Note n)
    {
        if (i)
            i->play(n);
        HoldNote(n.getTemp());
    }

private:
    Instrument* i;
};

#endif
