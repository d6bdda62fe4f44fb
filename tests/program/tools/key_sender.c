/* Sends key presses and releases to a window on request, and tells when each was sent, so
 * that a measurement knows the moment of a key to within a fraction of a millisecond.
 *
 *   key_sender <window id> <key name>      (key name as in X, e.g. space)
 *
 * Prints "ready" once connected. Then, for each line read on standard input, "press" or
 * "release", sends that event to the window (XSendEvent, as xdotool does for a window
 * without the focus), waits until the X server has handled it (XSync), and prints
 * "<before> <after>": CLOCK_MONOTONIC seconds just before sending and just after. Ends at
 * the end of its input. Exit status 1 on a usage error, 2 when the display cannot be opened. */

#define _POSIX_C_SOURCE 200809L

#include "x_tool.h"

#include <string.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <window id> <key name>\n", argv[0]);
        return 1;
    }
    const Window win = parse_window_id(argv[1]);
    const KeySym sym = XStringToKeysym(argv[2]);
    if (win == 0 || sym == NoSymbol) {
        fprintf(stderr, "key_sender: bad window id or key name\n");
        return 1;
    }
    Display* dpy = open_display("key_sender");
    if (!dpy)
        return 2;

    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xkey.display = dpy;
    ev.xkey.window = win;
    ev.xkey.root = DefaultRootWindow(dpy);
    ev.xkey.subwindow = None;
    ev.xkey.time = CurrentTime;
    ev.xkey.same_screen = True;
    ev.xkey.keycode = XKeysymToKeycode(dpy, sym);

    printf("ready\n");
    fflush(stdout);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        const int press = strncmp(line, "press", 5) == 0;
        ev.type = press ? KeyPress : KeyRelease;
        const double before = monotonic_seconds();
        XSendEvent(dpy, win, True, press ? KeyPressMask : KeyReleaseMask, &ev);
        XSync(dpy, False);
        const double after = monotonic_seconds();
        printf("%.6f %.6f\n", before, after);
        fflush(stdout);
    }
    XCloseDisplay(dpy);
    return 0;
}
