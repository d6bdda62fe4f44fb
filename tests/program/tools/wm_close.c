/* Asks a window to close the way a window manager does: a WM_PROTOCOLS client message
 * carrying WM_DELETE_WINDOW, sent to the window itself.
 *
 *   wm_close <window id>      (decimal or 0x-prefixed hexadecimal)
 *
 * Exit status 0 when the message was delivered to the X server, 1 on a usage error, 2 when
 * the display cannot be opened, 3 when the window does not take part in WM_DELETE_WINDOW. */

#define _POSIX_C_SOURCE 200809L

#include "x_tool.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <window id>\n", argv[0]);
        return 1;
    }
    const Window win = parse_window_id(argv[1]);
    if (win == 0) {
        fprintf(stderr, "wm_close: not a window id: %s\n", argv[1]);
        return 1;
    }

    Display* dpy = open_display("wm_close");
    if (!dpy)
        return 2;
    const Atom wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    if (!lists_protocol(dpy, win, wm_delete)) {
        fprintf(stderr, "wm_close: window 0x%lx does not list WM_DELETE_WINDOW\n", (unsigned long)win);
        XCloseDisplay(dpy);
        return 3;
    }

    XEvent ev = {0};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = wm_protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)wm_delete;
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, win, False, NoEventMask, &ev);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return 0;
}
