#ifndef AUDIO_LOADER_H
#define AUDIO_LOADER_H

// Decoding whole files into PCM in the output format. Each function works on what it is
// given, on the thread that calls it: the prefetch thread, or the main thread when a file is
// decoded as it is asked for (see Prefetcher.h), never the audio callback. The MIDI renderer
// that loadSoundFile uses is the prefetcher's, under its render lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MidiRenderer.h"
#include "Pcm.h"
#include "Status.h"

namespace audio {

enum class FileKind { Midi, Wav, Unknown };

// Kind of a file from its first bytes (the name's extension plays no part).
FileKind detectKind(const uint8_t* data, size_t size);

// Checks that a Standard MIDI File is complete and well formed, event by event, and holds
// at least one note. Status::Ok, or Status::FileBad.
Status checkMidiFile(const uint8_t* data, size_t size);

// Decodes a WAV file with SDL's loader and converts it to the output format at `rate`.
Status decodeWav(const uint8_t* data, size_t size, int rate, Pcm& out);

// Which version of a file a decoded sound came from.
struct FileStamp {
    int64_t size = -1;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp& o) const { return size == o.size && mtimeNs == o.mtimeNs; }
};

// Stamps a regular file; false for anything else (missing, a folder, a FIFO).
bool statFile(const char* path, FileStamp& stamp);

// Reads a whole file. Status::FileNotFound when it cannot be opened or read.
Status readWholeFile(const std::string& path, std::vector<uint8_t>& out);

// Drops the trailing frames whose every sample lies within +-threshold.
void trimTrailingSilence(Pcm& pcm, int threshold);

// Reads and decodes any known file at the renderer's rate; trailing silence is trimmed (here
// only, whatever the format). On failure `out` is empty.
Status loadSoundFile(const std::string& path, MidiRenderer& midi, Pcm& out);

} // namespace audio

#endif
