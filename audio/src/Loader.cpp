/*
 * Turns the bytes of a sound file into trimmed 16-bit PCM. loadSoundFile drives the rest: it reads
 * the file into memory, picks a decoder from the first bytes, validates before decoding, then
 * trims the quiet end. MIDI bytes are walked event by event before the renderer gets them, and WAV
 * chunk sizes are checked before SDL parses them. The functions share no state: data passes
 * through byte vectors and the caller's Pcm, and failures travel back as a Status.
 */
#include "Loader.h"

#include <SDL.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace audio {

namespace {

// Bounds-checked big-endian reader over one memory range.
class ByteReader
{
public:
    // The range is half-open and not copied, so the bytes must outlive the reader.
    ByteReader(const uint8_t* begin, const uint8_t* end) : p_(begin), end_(end) {}

    bool ok() const { return ok_; }
    bool atEnd() const { return p_ >= end_; }
    size_t left() const { return static_cast<size_t>(end_ - p_); }
    const uint8_t* position() const { return p_; }

    uint8_t byte()
    {
        // A read past the end gives 0 and clears ok_, which nothing sets again. Callers can
        // therefore read several fields in a row and test ok() once.
        if (p_ >= end_) {
            ok_ = false;
            return 0;
        }
        return *p_++;
    }
    uint8_t peek() const { return p_ < end_ ? *p_ : 0; }
    uint32_t be(int bytes)
    {
        uint32_t v = 0;
        for (int i = 0; i < bytes; i++)
            v = (v << 8) | byte();
        return v;
    }
    // MIDI variable-length quantity: at most four bytes.
    uint32_t varLen()
    {
        // Seven bits a byte, high bit meaning "more follows": 0x81 0x48 gives (1 << 7) | 0x48 =
        // 200. A fourth byte that still has its high bit set is an error.
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) {
            const uint8_t b = byte();
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80))
                return v;
        }
        ok_ = false;
        return 0;
    }
    void skip(size_t n)
    {
        // Compared with what is left, not added to the pointer first, so a huge length cannot
        // carry p_ out of the range. Jumping to the end also stops loops that wait for atEnd().
        if (n > left()) {
            ok_ = false;
            p_ = end_;
        } else {
            p_ += n;
        }
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

// Walks every event of one track chunk; counts the notes that sound.
bool checkTrack(ByteReader r, long& notes)
{
    // Last channel status, reused when an event starts directly with a data byte (running status).
    // Meta and system exclusive events reset it.
    uint8_t running = 0;
    while (!r.atEnd()) {
        r.varLen(); // delta time
        if (!r.ok() || r.atEnd())
            return false;
        // Only peeked at: without the high bit this is the event's first data byte, which the loop
        // below must still read.
        uint8_t status = r.peek();
        if (status & 0x80)
            r.byte();
        else if (running)
            status = running;
        else
            return false; // data byte without a status
        if (status == 0xFF) {
            const uint8_t type = r.byte();
            r.skip(r.varLen());
            running = 0;
            if (type == 0x2F)
                return r.ok(); // End of Track: anything after it is ignored
        } else if (status == 0xF0 || status == 0xF7) {
            r.skip(r.varLen());
            running = 0;
        } else if (status > 0xF0) {
            return false; // system messages have no place in a file
        } else {
            running = status;
            const uint8_t kind = status & 0xF0;
            const int dataBytes = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
            uint8_t data[2] = {0, 0};
            for (int i = 0; i < dataBytes; i++) {
                data[i] = r.byte();
                if (data[i] & 0x80)
                    return false;
            }
            // A note-on with velocity 0 is a note-off by MIDI convention, so it does not count.
            if (kind == 0x90 && data[1] > 0)
                notes++;
        }
        if (!r.ok())
            return false;
    }
    // Reached when the bytes run out right after a whole event: a missing End of Track is
    // accepted.
    return true;
}

// True when every chunk of a WAV file holds the bytes it claims. A file cut short (or a
// forged size: a 450-byte file claiming a 4 GB data chunk, which SDL would allocate before
// reading) is truncated and refused, so no half-made sound is ever kept. A missing pad
// byte after an odd-sized last chunk is tolerated, as most readers do.
bool chunksFit(const uint8_t* data, size_t size)
{
    size_t pos = 12; // "RIFF", its size, "WAVE"
    while (size >= pos + 8) {
        const uint8_t* length = data + pos + 4;
        const uint32_t declared = static_cast<uint32_t>(length[0]) | static_cast<uint32_t>(length[1]) << 8 |
                                  static_cast<uint32_t>(length[2]) << 16 | static_cast<uint32_t>(length[3]) << 24;
        // The loop condition keeps this subtraction from wrapping, whereas adding declared to pos
        // first could overflow where size_t has 32 bits.
        if (declared > size - pos - 8)
            return false;
        // A 5-byte chunk advances by 8 + 5 + 1 = 14. Without its pad byte at the file's end, pos
        // lands one past size and the loop ends.
        pos += 8 + static_cast<size_t>(declared) + (declared & 1); // chunks are padded to even sizes
    }
    return true;
}

} // namespace

FileKind detectKind(const uint8_t* data, size_t size)
{
    if (size >= 4 && std::memcmp(data, "MThd", 4) == 0)
        return FileKind::Midi;
    if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0)
        return FileKind::Wav;
    return FileKind::Unknown;
}

Status checkMidiFile(const uint8_t* data, size_t size)
{
    ByteReader r(data, data + size);
    r.skip(4); // "MThd"
    const uint32_t headerLength = r.be(4);
    const uint32_t format = r.be(2);
    const uint32_t tracks = r.be(2);
    const uint32_t division = r.be(2);
    if (!r.ok() || headerLength < 6 || format > 2 || tracks == 0 || division == 0)
        return Status::FileBad;
    r.skip(headerLength - 6);

    long notes = 0;
    // Only MTrk chunks count towards the header's number. Bytes after the last one are not looked
    // at, and a file with too few tracks fails on reading the next chunk header.
    for (uint32_t found = 0; found < tracks;) {
        char id[4];
        for (char& c : id)
            c = static_cast<char>(r.byte());
        const uint32_t length = r.be(4);
        if (!r.ok() || length > r.left())
            return Status::FileBad; // truncated
        if (std::memcmp(id, "MTrk", 4) == 0) {
            // The track gets its own reader, so its events cannot run into the next chunk, and r
            // still stands at the track's start for the skip below.
            if (!checkTrack(ByteReader(r.position(), r.position() + length), notes))
                return Status::FileBad;
            found++;
        }
        r.skip(length); // unknown chunks are skipped, as the format allows
    }
    // Summed over all tracks, since one track may hold only tempo or names.
    return notes > 0 ? Status::Ok : Status::FileBad;
}

Status decodeWav(const uint8_t* data, size_t size, int rate, Pcm& out)
{
    if (!chunksFit(data, size))
        return Status::FileBad;
    SDL_RWops* rw = SDL_RWFromConstMem(data, static_cast<int>(size));
    if (!rw)
        return Status::OutOfMemory;
    SDL_AudioSpec spec;
    Uint8* wav = nullptr;
    Uint32 wavLength = 0;
    // The 1 makes SDL close rw, on failure too.
    if (!SDL_LoadWAV_RW(rw, 1, &spec, &wav, &wavLength))
        return Status::FileBad;

    // Only the frames that convert to maxSoundFrames(rate) at most are kept.
    const Uint32 frameBytes = static_cast<Uint32>(spec.format & 0xFF) / 8 * spec.channels;
    if (spec.freq > 0 && frameBytes > 0) {
        // The limit in the file's own frames: 480 output frames at 48000 Hz come from 480 * 44100
        // / 48000 = 441 at 44100 Hz. The +1 makes up for rounding down.
        const int64_t maxFrames = maxSoundFrames(rate) * spec.freq / rate + 1;
        if (wavLength / frameBytes > static_cast<uint64_t>(maxFrames))
            wavLength = static_cast<Uint32>(maxFrames) * frameBytes;
    }

    Status result = Status::FileBad;
    SDL_AudioCVT cvt;
    if (wavLength > 0 && spec.freq > 0 && frameBytes > 0 &&
        SDL_BuildAudioCVT(&cvt, spec.format, spec.channels, spec.freq, AUDIO_S16SYS, kOutputChannels, rate) >= 0) {
        // SDL converts in place and intermediate steps may grow the data, so the buffer is
        // len_mult times the input.
        std::vector<uint8_t> work(static_cast<size_t>(wavLength) * std::max(cvt.len_mult, 1));
        std::memcpy(work.data(), wav, wavLength);
        cvt.buf = work.data();
        cvt.len = static_cast<int>(wavLength);
        if (SDL_ConvertAudio(&cvt) == 0) {
            const size_t frames = static_cast<size_t>(cvt.len_cvt) / (sizeof(int16_t) * kOutputChannels);
            out.samples.resize(frames * kOutputChannels);
            std::memcpy(out.samples.data(), work.data(), out.samples.size() * sizeof(int16_t));
            result = frames > 0 ? Status::Ok : Status::FileBad;
        }
    }
    SDL_FreeWAV(wav);
    return result;
}

void trimTrailingSilence(Pcm& pcm, int threshold)
{
    int64_t keep = pcm.frames();
    while (keep > 0) {
        // One channel above the threshold keeps the frame. Quiet frames before the last loud one
        // stay, and an all-quiet sound ends up empty.
        const int16_t* f = &pcm.samples[static_cast<size_t>(keep - 1) * kOutputChannels];
        if (std::abs(f[0]) > threshold || std::abs(f[1]) > threshold)
            break;
        keep--;
    }
    pcm.samples.resize(static_cast<size_t>(keep) * kOutputChannels);
}

bool statFile(const char* path, FileStamp& stamp)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    stamp.size = st.st_size;
    // Nanoseconds let two writes of equal size within one second give different stamps, as finely
    // as the file system records them.
    stamp.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

Status readWholeFile(const std::string& path, std::vector<uint8_t>& out)
{
    out.clear();
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return Status::FileNotFound;
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, file)) > 0)
        out.insert(out.end(), block, block + n);
    // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must
    // be asked before fclose.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return failed ? Status::FileNotFound : Status::Ok;
}

Status loadSoundFile(const std::string& path, MidiRenderer& midi, Pcm& out)
{
    out.samples.clear();
    std::vector<uint8_t> bytes;
    Status result = readWholeFile(path, bytes);
    if (result != Status::Ok)
        return result;
    switch (detectKind(bytes.data(), bytes.size())) {
    case FileKind::Midi:
        result = checkMidiFile(bytes.data(), bytes.size());
        if (result == Status::Ok)
            result = midi.render(bytes.data(), bytes.size(), out);
        break;
    case FileKind::Wav:
        result = decodeWav(bytes.data(), bytes.size(), midi.rate(), out);
        break;
    case FileKind::Unknown:
        result = Status::UnknownFormat;
        break;
    }
    if (result == Status::Ok) {
        trimTrailingSilence(out, kSilenceThreshold);
        if (out.frames() == 0)
            result = Status::FileBad; // decodes to silence: nothing to play
    }
    // A decoder may have left samples behind before failing.
    if (result != Status::Ok)
        out.samples.clear();
    return result;
}

} // namespace audio
