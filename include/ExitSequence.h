#ifndef EXIT_SEQUENCE_H
#define EXIT_SEQUENCE_H

// The program's exit, in one handler: registered with atexit once, by the first of the three
// calls below, so that it runs after every exit handler registered later. Its steps, in order:
//  1. the audio system's close: what still sounds fades out instead of being cut;
//  2. with the window, under LeakSanitizer, the leak check, while SDL is still loaded;
//  3. with the window, SDL's quit; once the display is lost, the process ends here instead
//     (ExitAtOnce), as SDL_Quit would wait forever on the dead connection;
//  4. with the console relay, the console's last lines (FlushConsole).
// Every way out passes through it: a close request, a signal, a lost display (exit), the
// exit deadline (which cuts it short).

// Whoever owns the audio system hands the exit its close (step 1); a later call replaces it.
// Main thread.
void OnExitCloseAudio(void (*close)());

// The window has started SDL: steps 2 and 3 run. Main thread.
void OnExitQuitSDL();

// The console relay runs: step 4 runs. Main thread.
void OnExitFlushConsole();

// The display's connection is lost: from now on the exit does not talk to it. True at the
// first call only. Any thread.
bool NoteDisplayLost();

// SDL's quit (step 3) is under way. Any thread.
bool QuittingSDLAtExit();

// Ends the process with status 1 at once, once what the program printed has reached the
// console: for an exit that must not go on. Any thread; not from a signal handler.
[[noreturn]] void ExitAtOnce();

#endif
