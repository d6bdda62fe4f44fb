#ifndef RENDER_RENDERSUPPORT_H
#define RENDER_RENDERSUPPORT_H

// What the generators share: their seeded draws, how they get their instrument, and the
// clock they wait on while a note sounds.

#include <SDL.h>

#include <cstdlib>
#include <ctime>

#include "SDL_Init.h"
#include "instrument/Instrument.h"
#include "instrument/PianoMid_Instrument.h"

// A uniform integer in [min, max] from the C library's generator. Each generator class
// (Owner) has its own flag: its first draw seeds the shared generator from the clock.
template <class Owner>
int SeededAlea(int min, int max)
{
    static int isInit = 0;
    if (!isInit) {
        isInit = 1;
        srand(static_cast<unsigned>(time(NULL)));
    }
    return min + rand() % (max - min + 1);
}

// How a generator gets its instrument: the sampled piano, or in tests one that records.
typedef Instrument* (*InstrumentMaker)();
inline Instrument* NewPianoMid() { return new PianoMid_Instrument(); }

// The time the generators keep: a millisecond tick counter and a sleep. The program's is
// SDL's counter and the window's wait, which keeps answering the window system; tests put in
// a clock of their own, so that a melody is timed without waiting it out.
struct RenderClock
{
    Uint32 (*ticks)();
    void (*sleep)(Uint32 ms);
};

// The clock every generator waits on.
inline RenderClock& GeneratorClock()
{
    static RenderClock clock = {SDL_GetTicks, BlockFor};
    return clock;
}

// Holds a note that has just been started until its duration has passed since the start.
// Each sleep is only what is left: a sleep may wake a tick early, and sleeping the whole
// duration again from there would hold the note two or three times too long.
inline void HoldNote(double temp)
{
    const RenderClock& clock = GeneratorClock();
    const Uint32 start = clock.ticks();
    Uint32 elapsed;
    while ((elapsed = clock.ticks() - start) < temp)
        clock.sleep(static_cast<Uint32>(temp - elapsed));
}

#endif
