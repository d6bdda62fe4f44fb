/* Asks a window to close the way a window manager does: a WM_PROTOCOLS client message
 * carrying WM_DELETE_WINDOW, sent to the window itself.
 *
 *   wm_close <window id> [--until-gone <seconds>]    (id decimal or 0x-prefixed hexadecimal)
 *
 * With --until-gone, waits until the X server has destroyed the window (its client closed
 * it, or its connection), and prints "<sent> <gone>": CLOCK_MONOTONIC seconds just before
 * the message was sent and when the window's destruction was told.
 *
 * Exit status 0 when the message was delivered to the X server (and, with --until-gone, the
 * window went in time), 1 on a usage error, 2 when the display cannot be opened, 3 when the
 * window does not take part in WM_DELETE_WINDOW, 4 when the window was still there after
 * the given seconds. */

#define _POSIX_C_SOURCE 200809L

#include "x_tool.h"

#include <poll.h>
#include <string.h>

/* Waits until the X server tells that win was destroyed, at most `seconds`; gives the time. */
static double wait_until_gone(Display* dpy, Window win, double seconds)
{
    const double deadline = monotonic_seconds() + seconds;
    for (;;) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (ev.type == DestroyNotify && ev.xdestroywindow.window == win)
                return monotonic_seconds();
        }
        const double left = deadline - monotonic_seconds();
        if (left <= 0)
            return -1;
        struct pollfd pfd = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&pfd, 1, (int)(left * 1000) + 1);
    }
}

int main(int argc, char** argv)
{
    double until_gone = 0;
    if (argc == 4 && strcmp(argv[2], "--until-gone") == 0)
        until_gone = atof(argv[3]);
    if (!(argc == 2 || (argc == 4 && until_gone > 0))) {
        fprintf(stderr, "usage: %s <window id> [--until-gone <seconds>]\n", argv[0]);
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

    if (until_gone > 0)
        XSelectInput(dpy, win, StructureNotifyMask);

    XEvent ev = {0};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win;
    ev.xclient.message_type = wm_protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)wm_delete;
    ev.xclient.data.l[1] = CurrentTime;
    const double sent = monotonic_seconds();
    XSendEvent(dpy, win, False, NoEventMask, &ev);
    XSync(dpy, False);
    int status = 0;
    if (until_gone > 0) {
        const double gone = wait_until_gone(dpy, win, until_gone);
        if (gone < 0)
            status = 4;
        else
            printf("%.6f %.6f\n", sent, gone);
    }
    XCloseDisplay(dpy);
    return status;
}
