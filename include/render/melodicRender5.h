#ifndef RENDER_MELODICRENDER5_H
#define RENDER_MELODICRENDER5_H

// Channel 5: a melody over a bass line, on two pianos. Three bars, each on a random
// degree: the bass takes three notes from one of three fixed patterns, the melody fills
// the bar with notes on that degree or one or two above it. Both voices then play on a
// common beat of a little more than 250 ms; one melody beat in three is a rest. The
// melody is gone through twice, the bass cycles. Each beat writes its position.
//
// All of the work happens in the constructor; the composition (appendBass,
// composeBarMelody, compose) is kept apart from the beat loop (playVoices).

#include <SDL.h>

#include <cstdio>
#include <vector>

#include "instrument/Instrument.h"
#include "notes/Note.h"
#include "render/RenderSupport.h"

class MelodicRender5
{
public:
    static constexpr int NOMBRE_NOTE = 3;
    // A beat is due when more than this many milliseconds have passed since the last.
    static constexpr Uint32 kBeat = 250;

    explicit MelodicRender5(InstrumentMaker makeInstrument = NewPianoMid) : i(nullptr), j(nullptr)
    {
        printf("===Tonarelle===     version de Test\n");
        fflush(stdout);
        i = makeInstrument();
        j = makeInstrument();
        std::vector<Note> melodie;
        std::vector<Note> basse;
        compose(melodie, basse);
        playVoices(melodie, basse);
    }

    virtual ~MelodicRender5()
    {
        delete i;
        delete j;
    }

    MelodicRender5(const MelodicRender5&) = delete;
    MelodicRender5& operator=(const MelodicRender5&) = delete;

    // A uniform integer in [min, max]; the class's first call seeds the C generator.
    static int Alea(int min, int max) { return SeededAlea<MelodicRender5>(min, max); }

    // The melody's piano and the bass's piano: both start the note and return at once.
    void play(Note n)
    {
        if (i)
            i->play(n);
    }

    void playj(Note n)
    {
        if (j)
            j->play(n);
    }

    // The three bars: for each, its degree, its bass pattern, then its melody.
    static void compose(std::vector<Note>& melodie, std::vector<Note>& basse)
    {
        for (int bar = 0; bar < NOMBRE_NOTE; bar++) {
            const int note = Alea(1, 7);
            const int alea = Alea(0, 2);
            appendBass(basse, note, alea);
            composeBarMelody(note, melodie);
        }
    }

    // Three bass notes of a bar on the degree note: pattern 0 is note, Mi, Do; pattern 1
    // three times note; pattern 2 note an octave higher, then Mi and Sol. All else is in
    // octave 3.
    static void appendBass(std::vector<Note>& basse, int note, int alea)
    {
        if (alea == 0) {
            basse.push_back(Note::note(note, 3, 0.0, 250000.0));
            basse.push_back(Note::note(3, 3, 0.0, 250000.0));
            basse.push_back(Note::note(1, 3, 0.0, 250000.0));
        } else if (alea == 1) {
            for (int k = 0; k < 3; k++)
                basse.push_back(Note::note(note, 3, 0.0, 250000.0));
        } else {
            basse.push_back(Note::note(note, 4, 0.0, 250000.0));
            Note tierce(1, 4, 0.0, 250000.0);
            tierce.addNote(2);
            basse.push_back(Note::note(tierce.getNoteValue(), 3, 0.0, 250000.0));
            tierce.addNote(2);
            basse.push_back(Note::note(tierce.getNoteValue(), 3, 0.0, 250000.0));
        }
    }

    // The melody of one bar on the degree note: the bar (750) is used up 125 at a time;
    // a drawn length that does not fit is halved and ends the bar if it overflows.
    static void composeBarMelody(int note, std::vector<Note>& melodie)
    {
        int timeLaps = 750;
        do {
            int tempNote = note + Alea(0, 2);
            if (tempNote > 7)
                tempNote -= 7;
            int time = 125;
            if (Alea(0, 1) == 0)
                time = (Alea(0, 1) == 1) ? 500 : 250;

            if (timeLaps - time >= 0) {
                melodie.push_back(Note::note(tempNote, 4, 0.0, 125000.0));
                timeLaps -= 125;
            } else {
                time = time / 2;
                timeLaps -= time;
                melodie.push_back(Note::note(tempNote, 4, 0.0, time * 1000.0));
                if (timeLaps < 0)
                    break;
            }
        } while (timeLaps > 0);
    }

    // The beat loop: at each beat, the melody plays its next note (or rests one time in
    // three) and the bass its next one; the melody is gone through twice. Between beats the
    // loop sleeps (the generators' clock: the window's wait) until the next one is due; the
    // last beat is held for its length, so that it is heard before the pianos go. Ticks are
    // compared by their differences, so that the counter's wrap changes nothing.
    void playVoices(const std::vector<Note>& melodie, const std::vector<Note>& basse)
    {
        const RenderClock& clock = GeneratorClock();
        const int nMelodie = static_cast<int>(melodie.size());
        const int nBasse = static_cast<int>(basse.size());
        if (nMelodie == 0 || nBasse == 0)
            return;
        // The first beat of each voice is due at once, whatever the clock reads.
        Uint32 tpMelodie = clock.ticks() - kBeat - 1;
        Uint32 tpBasse = tpMelodie;
        int cursMelodie = 0;
        int cursBasse = 0;
        int curs = 0;
        while (curs < 2 * nMelodie) {
            const Uint32 ta = clock.ticks();
            bool beat = false;
            if (ta - tpMelodie > kBeat) {
                printf("\tcursmelodie : %d/%d", cursMelodie, nMelodie);
                fflush(stdout);
                if (Alea(0, 2) != 0)
                    play(melodie[cursMelodie]);
                if (++cursMelodie == nMelodie)
                    cursMelodie = 0;
                curs++;
                tpMelodie = ta;
                beat = true;
            }
            if (ta - tpBasse > kBeat) {
                printf("\ncursbasse : %d/%d", cursBasse, nBasse);
                fflush(stdout);
                playj(basse[cursBasse]);
                if (++cursBasse == nBasse)
                    cursBasse = 0;
                tpBasse = ta;
                beat = true;
            }
            if (!beat) { // until the beat of the voice whose last one is older
                const Uint32 older = static_cast<Sint32>(tpMelodie - tpBasse) < 0 ? tpMelodie : tpBasse;
                clock.sleep(NextBeatIn(clock.ticks(), older));
            }
        }
        // A sleep may wake a tick early: the hold ends only once a next beat would be due.
        Uint32 rest;
        while ((rest = NextBeatIn(clock.ticks(), tpMelodie)) > 0)
            clock.sleep(rest);
    }

    // Milliseconds from now until a beat whose last one came at `last` is due (more than
    // kBeat after it); 0 when it is due already.
    static Uint32 NextBeatIn(Uint32 now, Uint32 last)
    {
        const Uint32 elapsed = now - last;
        return elapsed > kBeat ? 0 : kBeat + 1 - elapsed;
    }

private:
    Instrument* i; // melody
    Instrument* j; // bass
};

#endif
