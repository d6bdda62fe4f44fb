#ifndef DISPLAY_LOSS_H
#define DISPLAY_LOSS_H

// A display that goes away while the program runs (the window killed, the X server ended, the
// Wayland compositor gone) ends the program with status 1 and one line on stderr:
// "Display lost: the connection to <the server> is closed". The exit sequence runs (the sound
// fades out, the audio trace is written) without SDL's shut-down, which would wait forever on
// the dead connection, and the exit deadline ends it within a second whatever hangs.

// From now on, for the whole process, a connection to the X server found lost (by whichever
// thread talks to it) ends the program. Before SDL opens its connection; main thread.
void EndOnXConnectionLoss();

// Ends the program as for a lost display when a close request came from a Wayland compositor
// that went away (SDL 2 turns that into a close request); returns otherwise. Main thread.
void EndIfCompositorLost();

#endif
