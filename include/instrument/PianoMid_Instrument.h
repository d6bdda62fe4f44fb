#ifndef INSTRUMENT_PIANOMID_INSTRUMENT_H
#define INSTRUMENT_PIANOMID_INSTRUMENT_H

// The sampled piano: one sample for each degree of octaves 3, 4 and 5. Each live piano
// plays on its own channel index, taken from the count of live pianos (1, then 2).

#include <SDL.h>

#include <string>

#include "Resources.h"
#include "SDL_Init.h"
#include "instrument/Fmod.h"
#include "instrument/Instrument.h"
#include "notes/Note.h"

class PianoMid_Instrument : public Instrument
{
public:
    PianoMid_Instrument()
    {
        m_id++;
        channel = m_id;
        for (int row : kRowOrder)
            for (int col = 0; col < 7; col++)
                octave[row][col] = new Sound(SamplePath(row, col), true);
    }

    // The file of the sample in a cell: row 0 to 2 for octaves 3 to 5, column 0 to 6 for
    // Do to Si (under the resource folder found, Resources.h).
    static std::string SamplePath(int row, int col)
    {
        static const char* const degrees[7] = {"do", "re", "mi", "fa", "sol", "la", "si"};
        return ResourcePath("rsrc/sound/pianoMid/octave" + std::to_string(row + 3) + "/" + degrees[col] + ".mid");
    }

    // Has the audio system prepare the 21 samples in the background, in loading order, so
    // that a piano made later finds them ready.
    static void Prefetch()
    {
        if (!g_fmod)
            return;
        for (int row : kRowOrder)
            for (int col = 0; col < 7; col++)
                g_fmod->Prefetch(SamplePath(row, col));
    }

    virtual ~PianoMid_Instrument()
    {
        for (int row : kRowOrder)
            for (int col = 0; col < 7; col++) {
                delete octave[row][col];
                octave[row][col] = nullptr;
            }
        m_id--;
    }

    PianoMid_Instrument(const PianoMid_Instrument&) = delete;
    PianoMid_Instrument& operator=(const PianoMid_Instrument&) = delete;

    // Starts the note's sample on this piano's channel and returns its frequency.
    // A rest is silent: nothing starts and the result is 0.
    virtual int play(Note note)
    {
        if (note.getNoteValue() == 0)
            return 0;
        const int hz = getFrequ(note.getNoteValue(), note.getOctav());
        const int oct = note.getOctav();
        const int row = (oct >= 3 && oct <= 5) ? oct - 3 : 1;
        const int col = note.getNoteValue() - 1;
        if (octave[row][col])
            octave[row][col]->Play(channel);
        return hz;
    }

    // Frequency in hertz of a degree in an octave, from a table of octaves 2 to 6.
    int getFrequ(int note, int octav)
    {
        static const double frequ[7][5] = {
            {65.4, 130.81, 261.62, 523.25, 1046.5},  {73.41, 146.83, 293.66, 587.33, 1174.66},
            {82.4, 164.81, 329.62, 659.25, 1318.51}, {87.0, 174.0, 349.0, 698.0, 1396.0},
            {97.0, 195.0, 391.0, 783.0, 1567.0},     {110.0, 220.0, 440.0, 880.0, 1760.0},
            {123.0, 246.0, 493.0, 987.0, 1975.0},
        };
        int row = 0;
        if (note >= 1 && note <= 7)
            row = note - 1;
        else if (note < 1)
            row = 6;
        int col = 3;
        if (octav >= 2 && octav <= 5)
            col = octav - 2;
        else if (octav > 5)
            col = 4; // octave 6 and above read the last column
        return static_cast<int>(frequ[row][col]);
    }

    // The whole range as a scale, 300 ms apart; blocks about 6.3 s.
    void test()
    {
        for (int oct = 3; oct <= 5; oct++)
            for (int degree = 1; degree <= 7; degree++) {
                play(Note(degree, oct, 0.0, 250000.0));
                BlockFor(300);
            }
    }

    void setChannel(int c) { channel = c; }
    int getChannel() { return channel; }

private:
    // Samples are loaded and released row by row in this order: octave 4, then 3, then 5.
    static constexpr int kRowOrder[3] = {1, 0, 2};

    Sound* octave[3][7];
    int channel;
    static int m_id;
};

#endif
