/* A plain SDL 2 program that plays a steady 440 Hz tone through SDL's default driver with
 * buffers of a given size: the reference the desktop benchmark sets our gaps against (what
 * any SDL 2 client gets from the same driver on the same machine).
 *   sdl2_tone FRAMES SECONDS */

#include <SDL.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#define RATE 48000

static double phase;

static void fill(void* userdata, Uint8* stream, int bytes)
{
    (void)userdata;
    Sint16* out = (Sint16*)stream;
    for (int i = 0; i < bytes / 4; i++) {
        const Sint16 v = (Sint16)(8192.0 * sin(phase));
        out[2 * i] = out[2 * i + 1] = v;
        phase = fmod(phase + 2.0 * M_PI * 440.0 / RATE, 2.0 * M_PI);
    }
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: sdl2_tone FRAMES SECONDS\n");
        return 2;
    }
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "sdl2_tone");
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        fprintf(stderr, "sdl2_tone: %s\n", SDL_GetError());
        return 1;
    }
    SDL_AudioSpec want;
    SDL_zero(want);
    want.freq = RATE;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = (Uint16)atoi(argv[1]);
    want.callback = fill;
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(NULL, 0, &want, NULL, 0);
    if (device == 0) {
        fprintf(stderr, "sdl2_tone: %s\n", SDL_GetError());
        SDL_Quit();
        return 1;
    }
    SDL_PauseAudioDevice(device, 0);
    SDL_Delay((Uint32)(1000 * atof(argv[2])));
    SDL_CloseAudioDevice(device);
    SDL_Quit();
    return 0;
}
