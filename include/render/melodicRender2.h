#ifndef RENDER_MELODICRENDER2_H
#define RENDER_MELODICRENDER2_H

// Channel 2: one figure of six notes built from a small record of random choices (two
// durations, two directions, two steps, each first value with a count of notes after
// which the second takes over). Before each note is played, the information panel is
// drawn over the window with the notes so far, as La_4_Croche/.
//
// All of the work happens in the constructor; the draws (drawNoteData) and the figure
// built from them (composeFigure) are kept apart so they can be checked without playing.

#include <SDL.h>

#include <memory>
#include <string>
#include <vector>

#include "PrintWindows.h"
#include "SDL_Init.h"
#include "instrument/Instrument.h"
#include "notes/Note.h"
#include "render/RenderSupport.h"

extern SDL* sdl;

// In each pair, entry 0 is in force at the start and entry 1 takes over when entry 0's
// count runs out; entry 1's count is never consulted.
typedef struct Duree
{
    int nDuree;
    int duree;
} Duree;

typedef struct Ecart
{
    int pas;
    int nEcart;
} Ecart;

typedef struct Direction
{
    int dir;
    int nDirection;
} Direction;

typedef struct Cadence
{
    Direction dir[2];
    Ecart ecart[2];
} Cadence;

typedef struct randData
{
    Duree duree[2];
    Cadence cad;
} randData;

class MelodicRender2
{
public:
    static constexpr int kNombreNotes = 6;

    // The melody does not depend on cleA and cleB.
    MelodicRender2(int cleA, int cleB, InstrumentMaker makeInstrument = NewPianoMid) : i(nullptr)
    {
        (void)cleA;
        (void)cleB;
        i = makeInstrument();
        const std::vector<Note> listeNote = composeFigure(drawNoteData());

        std::string str;
        for (const Note& n : listeNote) {
            str += panelEntry(n);
            // The panel lives while its note sounds. It needs the window: without one the
            // notes are only played.
            std::unique_ptr<PrintWindow> sao;
            if (sdl != nullptr && sdl->Screen() != nullptr)
                sao = ShowPanel(str);
            play(n);
        }
    }

    virtual ~MelodicRender2() { delete i; }

    MelodicRender2(const MelodicRender2&) = delete;
    MelodicRender2& operator=(const MelodicRender2&) = delete;

    // A uniform integer in [min, max]; the class's first call seeds the C generator.
    static int Alea(int min, int max) { return SeededAlea<MelodicRender2>(min, max); }

    // Starts the note and waits out its duration.
    void play(Note n)
    {
        if (i)
            i->play(n);
        HoldNote(n.getTemp());
    }

    // The random choices of one figure, drawn in this order: first duration and its
    // count, second duration, first direction, first step.
    static randData drawNoteData()
    {
        randData d;
        d.duree[0].duree = (Alea(0, 1) == 0) ? 125 : ((Alea(0, 1) == 0) ? 250 : 500);
        d.duree[0].nDuree = 3 + Alea(0, 1);
        d.duree[1].duree = (Alea(0, 2) == 0) ? 125 : ((Alea(0, 1) == 0) ? 250 : 500);
        d.duree[1].nDuree = 0;

        d.cad.dir[0].dir = (Alea(0, 1) == 0) ? -1 : +1;
        d.cad.dir[1].dir = -d.cad.dir[0].dir;
        d.cad.dir[0].nDirection = 3;
        d.cad.dir[1].nDirection = 0;

        d.cad.ecart[0].pas = Alea(1, 4);
        d.cad.ecart[1].pas = 5 - d.cad.ecart[0].pas;
        d.cad.ecart[0].nEcart = 3;
        d.cad.ecart[1].nEcart = 0;
        return d;
    }

    // The six notes of a figure, from Fa of octave 4: each counter switches its value to
    // entry 1 when it reaches exactly 0; the degree wraps within the octave.
    static std::vector<Note> composeFigure(const randData& noteData)
    {
        std::vector<Note> listeNote;
        Note n(1, 4, 0.0, 250000.0);
        int note = 4;
        int figureDeNote = noteData.duree[0].duree;
        int direction = noteData.cad.dir[0].dir;
        int pas = noteData.cad.ecart[0].pas;
        int compteurFigureDeNote = noteData.duree[0].nDuree;
        int compteurDirection = noteData.cad.dir[0].nDirection;
        int compteurPas = noteData.cad.ecart[0].nEcart;

        for (int k = 0; k < kNombreNotes; k++) {
            if (--compteurDirection == 0)
                direction = noteData.cad.dir[1].dir;
            if (--compteurFigureDeNote == 0)
                figureDeNote = noteData.duree[1].duree;
            if (--compteurPas == 0)
                pas = noteData.cad.ecart[1].pas;

            note += pas * direction;
            if (note <= 0)
                note += 7;
            else if (note > 7)
                note -= 7;

            n.setTemp(figureDeNote);
            n.setNote(note);
            listeNote.push_back(n);
        }
        return listeNote;
    }

    // One entry of the panel text: degree, octave and duration name, as La_4_Croche/.
    static std::string panelEntry(const Note& n)
    {
        return n.getNote() + "_" + n.getOctaveString() + "_" + n.getTempString() + "/";
    }

private:
    Instrument* i;
};

#endif
