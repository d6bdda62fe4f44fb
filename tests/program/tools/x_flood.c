/* Sends a flood of input to a window as fast as the X server takes it: key strokes (press
 * and release) cycling through the keys named, then clicks of the first pointer button,
 * then one key pressed and left down.
 *
 *   x_flood <window id> <strokes> <clicks> <held key> <key>...   (key names as in X)
 *
 * Each event is sent to the window (XSendEvent, as xdotool does for a window it is given)
 * and waited for (XSync), as xdotool does, so that the program receives them as a client
 * sends them, one after the other; xdotool's own work per event made a flood of 10,000 take
 * from 12 to 38 s on a busy machine, longer than the melody it was meant to fall in. (All
 * 10,000 sent without waiting reach the program in a few milliseconds, a burst no client
 * sends.) Prints the seconds the flood took. Exit status 1 on a usage error, 2 when the
 * display cannot be opened. */

#define _POSIX_C_SOURCE 200809L

#include "x_tool.h"

#include <string.h>

static void send_key(Display* dpy, Window win, KeyCode code, int press)
{
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xkey.type = press ? KeyPress : KeyRelease;
    ev.xkey.display = dpy;
    ev.xkey.window = win;
    ev.xkey.root = DefaultRootWindow(dpy);
    ev.xkey.time = CurrentTime;
    ev.xkey.same_screen = True;
    ev.xkey.keycode = code;
    XSendEvent(dpy, win, True, press ? KeyPressMask : KeyReleaseMask, &ev);
    XSync(dpy, False);
}

static void send_click(Display* dpy, Window win, int press)
{
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xbutton.type = press ? ButtonPress : ButtonRelease;
    ev.xbutton.display = dpy;
    ev.xbutton.window = win;
    ev.xbutton.root = DefaultRootWindow(dpy);
    ev.xbutton.time = CurrentTime;
    ev.xbutton.same_screen = True;
    ev.xbutton.button = Button1;
    ev.xbutton.x = ev.xbutton.y = 10;
    if (!press)
        ev.xbutton.state = Button1Mask;
    XSendEvent(dpy, win, True, press ? ButtonPressMask : ButtonReleaseMask, &ev);
    XSync(dpy, False);
}

int main(int argc, char** argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: %s <window id> <strokes> <clicks> <held key> <key>...\n", argv[0]);
        return 1;
    }
    const Window win = parse_window_id(argv[1]);
    const long strokes = strtol(argv[2], NULL, 10), clicks = strtol(argv[3], NULL, 10);
    if (win == 0 || strokes < 0 || clicks < 0) {
        fprintf(stderr, "x_flood: bad window id or count\n");
        return 1;
    }
    Display* dpy = open_display("x_flood");
    if (!dpy)
        return 2;
    const int nkeys = argc - 5;
    KeyCode codes[64];
    if (nkeys > 64) {
        fprintf(stderr, "x_flood: at most 64 keys\n");
        return 1;
    }
    for (int k = 0; k <= nkeys; k++) {
        const char* name = k < nkeys ? argv[5 + k] : argv[4];
        const KeySym sym = XStringToKeysym(name);
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
        if (code == 0) {
            fprintf(stderr, "x_flood: no key %s\n", name);
            return 1;
        }
        if (k < nkeys)
            codes[k] = code;
    }

    const double start = monotonic_seconds();
    for (long i = 0; i < strokes; i++) {
        send_key(dpy, win, codes[i % nkeys], 1);
        send_key(dpy, win, codes[i % nkeys], 0);
    }
    for (long i = 0; i < clicks; i++) {
        send_click(dpy, win, 1);
        send_click(dpy, win, 0);
    }
    send_key(dpy, win, XKeysymToKeycode(dpy, XStringToKeysym(argv[4])), 1);
    printf("%.3f\n", monotonic_seconds() - start);
    XCloseDisplay(dpy);
    return 0;
}
