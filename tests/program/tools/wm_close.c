/* Asks a window to close the way a window manager does: a WM_PROTOCOLS client message
 * carrying WM_DELETE_WINDOW, sent to the window itself.
 *
 *   wm_close <window id>      (decimal or 0x-prefixed hexadecimal)
 *
 * Exit status 0 when the message was delivered to the X server, 1 on a usage error, 2 when
 * the display cannot be opened, 3 when the window does not take part in WM_DELETE_WINDOW. */

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

static int supports_delete(Display* dpy, Window win, Atom delete_atom)
{
    Atom* protocols = NULL;
    int count = 0;
    int found = 0;
    if (XGetWMProtocols(dpy, win, &protocols, &count)) {
        for (int i = 0; i < count; i++)
            if (protocols[i] == delete_atom)
                found = 1;
        XFree(protocols);
    }
    return found;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <window id>\n", argv[0]);
        return 1;
    }
    char* end = NULL;
    const Window win = (Window)strtoul(argv[1], &end, 0);
    if (end == argv[1] || *end != '\0' || win == 0) {
        fprintf(stderr, "wm_close: not a window id: %s\n", argv[1]);
        return 1;
    }

    Display* dpy = XOpenDisplay(NULL);
    if (!dpy) {
        fprintf(stderr, "wm_close: cannot open display\n");
        return 2;
    }
    const Atom wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    if (!supports_delete(dpy, win, wm_delete)) {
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
