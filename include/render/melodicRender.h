#ifndef RENDER_MELODICRENDER_H
#define RENDER_MELODICRENDER_H

// Channel 1: a random walk of notes over the seven degrees of the scale. Each note moves
// from the previous one by a small step in the current direction; the direction turns at
// random and bounces at the ends of the octave, the duration changes at random. Every
// note is printed to the console just before it is played.
//
// Like every generator, it does all of its work in its constructor. The composition is
// kept apart from the playing (compose, move) so that it can be checked without waiting
// out the notes.

#include <SDL.h>

#include <iostream>
#include <ostream>
#include <vector>

#include "instrument/Instrument.h"
#include "notes/Note.h"
#include "render/RenderSupport.h"

class MelodicRender
{
public:
    // Durations of channel 1 in milliseconds: a Croche to start, then a Noire or a
    // Double croche at each change.
    static constexpr int kNoire = 250;
    static constexpr int kDoubleCroche = 62;

    MelodicRender(int ecart_a, int temp_a, int nbrNotes_a, InstrumentMaker makeInstrument = NewPianoMid)
        : i(nullptr)
    {
        std::cout << "===Tonarelle===     version de Test" << std::endl;
        i = makeInstrument();
        const std::vector<Note> melody = compose(ecart_a, temp_a, nbrNotes_a);
        for (const Note& n : melody) {
            printNote(std::cout, n);
            play(n);
        }
    }

    virtual ~MelodicRender() { delete i; }

    MelodicRender(const MelodicRender&) = delete;
    MelodicRender& operator=(const MelodicRender&) = delete;

    // A uniform integer in [min, max]; the class's first call seeds the C generator.
    static int Alea(int min, int max) { return SeededAlea<MelodicRender>(min, max); }

    // Starts the note and waits out its duration.
    void play(Note n)
    {
        if (i)
            i->play(n);
        HoldNote(static_cast<Uint32>(n.getTemp()));
    }

    // The whole walk of nbrNotes notes, with the draws in the order the generator makes
    // them while it plays (including the moves drawn after the last note).
    static std::vector<Note> compose(int ecart_a, int temp_a, int nbrNotes_a)
    {
        std::vector<Note> melody;
        Note n(1, 4, 0.0, 250000.0);
        int note = Alea(1, 7);
        int ecart = ecart_a;
        int temp = temp_a;
        int direction = +1;
        for (int k = 0; k < nbrNotes_a; k++) {
            n.setNote(note);
            n.setTemp(temp);
            melody.push_back(n);

            if (Alea(0, 2) == 0)
                direction = -direction;
            else
                ecart = (Alea(0, 2) == 0) ? Alea(1, 3) : 1;

            move(n, note, direction, ecart * direction);

            if (Alea(0, 1) == 0)
                temp = (Alea(0, 1) == 0) ? kNoire : kDoubleCroche;
        }
        return melody;
    }

    // One step of s degrees. The note moves with its octave carried; the tracked degree
    // bounces at either end of the octave (same step, direction turned). As the note
    // moves before the degree bounces, a bounce off Si raises the octave by one and a
    // bounce off Do lowers it.
    static void move(Note& n, int& note, int& direction, int s)
    {
        n = n + s;
        if (note + s >= 1 && note + s <= 7) {
            note += s;
        } else {
            direction = -direction;
            note -= s;
        }
    }

    // One console line: its line end comes first, so the last line stays open.
    static void printNote(std::ostream& out, Note n)
    {
        out << std::endl;
        n.Print(out);
        out << " duree(millisecondes):" << n.getTemp() << std::flush;
    }

private:
    Instrument* i;
};

#endif
