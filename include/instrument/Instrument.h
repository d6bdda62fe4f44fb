#ifndef INSTRUMENT_INSTRUMENT_H
#define INSTRUMENT_INSTRUMENT_H

#include <string>

#include "notes/Note.h"

// Anything that can play a Note: play starts the sound and returns at once.
class Instrument
{
public:
    virtual ~Instrument() {}
    virtual int play(Note) = 0;

    int getFrequ(int, int) { return 0; }
    // No instrument is opened by name: there is only the sampled piano.
    static Instrument* Open(std::string) { return nullptr; }
};

#endif
