/* Pings a window the way a window manager does (_NET_WM_PING) and tells how long the client
 * took to answer: a window manager takes a client that does not answer for hung.
 *
 *   wm_ping <window id> [timeout ms]      (id decimal or 0x-prefixed; timeout 5000 by default)
 *
 * Sends the window a WM_PROTOCOLS client message (format 32) carrying _NET_WM_PING, a
 * server timestamp and the window. The client answers by sending the same message, its
 * window field set to the root window, to the root window with SubstructureNotify and
 * SubstructureRedirect masks; the reply is the one whose timestamp and window match.
 *
 * Prints the reply time in milliseconds (from just before sending to the reply's arrival)
 * and exits 0; prints "timeout" and exits 1 when no reply comes in time. Exit status 2 on a
 * usage error, 3 when the display cannot be opened, 4 when the window does not list
 * _NET_WM_PING in WM_PROTOCOLS (it would never answer). */

#define _POSIX_C_SOURCE 200809L

#include "x_tool.h"

#include <X11/Xatom.h>
#include <poll.h>
#include <string.h>

static double now_ms(void)
{
    return monotonic_seconds() * 1e3;
}

/* The server's current time, as a window manager stamps its pings: an empty append to a
 * property of a window of ours yields a PropertyNotify carrying it. */
static Time server_time(Display* dpy, Window own)
{
    const Atom stamp = XInternAtom(dpy, "WM_PING_TIMESTAMP", False);
    XChangeProperty(dpy, own, stamp, XA_STRING, 8, PropModeAppend, NULL, 0);
    XEvent ev;
    XWindowEvent(dpy, own, PropertyChangeMask, &ev);
    return ev.xproperty.time;
}

static int is_reply(const XEvent* ev, Atom wm_protocols, Atom net_wm_ping, Time stamp, Window win)
{
    return ev->type == ClientMessage && ev->xclient.message_type == wm_protocols
        && ev->xclient.format == 32 && (Atom)ev->xclient.data.l[0] == net_wm_ping
        && (Time)ev->xclient.data.l[1] == stamp && (Window)ev->xclient.data.l[2] == win;
}

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: %s <window id> [timeout ms]\n", argv[0]);
        return 2;
    }
    const Window win = parse_window_id(argv[1]);
    if (win == 0) {
        fprintf(stderr, "wm_ping: not a window id: %s\n", argv[1]);
        return 2;
    }
    double timeout_ms = 5000;
    if (argc == 3) {
        char* end = NULL;
        timeout_ms = strtod(argv[2], &end);
        if (end == argv[2] || *end != '\0' || timeout_ms < 0) {
            fprintf(stderr, "wm_ping: not a timeout in milliseconds: %s\n", argv[2]);
            return 2;
        }
    }

    Display* dpy = open_display("wm_ping");
    if (!dpy)
        return 3;
    const Atom wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom net_wm_ping = XInternAtom(dpy, "_NET_WM_PING", False);
    if (!lists_protocol(dpy, win, net_wm_ping)) {
        fprintf(stderr, "wm_ping: window 0x%lx does not list _NET_WM_PING in WM_PROTOCOLS\n",
                (unsigned long)win);
        XCloseDisplay(dpy);
        return 4;
    }

    const Window root = DefaultRootWindow(dpy);
    const Window own = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, own, PropertyChangeMask);
    const Time stamp = server_time(dpy, own);
    /* A reply sent with both masks reaches every client that selects either on the root.
     * Only SubstructureNotify is selected: SubstructureRedirect would make this tool the
     * window manager for its lifetime (the client's own map and configure requests would be
     * redirected to it, and never carried out), and fails when a window manager runs. */
    XSelectInput(dpy, root, SubstructureNotifyMask);

    XEvent ping;
    memset(&ping, 0, sizeof ping);
    ping.xclient.type = ClientMessage;
    ping.xclient.window = win;
    ping.xclient.message_type = wm_protocols;
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = (long)net_wm_ping;
    ping.xclient.data.l[1] = (long)stamp;
    ping.xclient.data.l[2] = (long)win;
    const double sent = now_ms();
    XSendEvent(dpy, win, False, NoEventMask, &ping);
    XFlush(dpy);

    const double deadline = sent + timeout_ms;
    for (;;) {
        while (XPending(dpy)) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            if (is_reply(&ev, wm_protocols, net_wm_ping, stamp, win)) {
                printf("%.3f\n", now_ms() - sent);
                XCloseDisplay(dpy);
                return 0;
            }
        }
        const double left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd fd = {ConnectionNumber(dpy), POLLIN, 0};
        poll(&fd, 1, (int)left + 1);
    }
    printf("timeout\n");
    XCloseDisplay(dpy);
    return 1;
}
