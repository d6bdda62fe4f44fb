/* What the X tools share: reading a window id, opening the display, the monotonic clock,
 * and whether a window takes part in a WM_PROTOCOLS protocol. Each tool defines
 * _POSIX_C_SOURCE before including this (for clock_gettime). */

#ifndef X_TOOL_H
#define X_TOOL_H

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* CLOCK_MONOTONIC seconds, the clock the test scripts read (Python's time.monotonic()). */
static inline double monotonic_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* A window id, decimal or 0x-prefixed hexadecimal; 0 when text is not one. */
static inline Window parse_window_id(const char* text)
{
    char* end = NULL;
    const Window win = (Window)strtoul(text, &end, 0);
    return (end == text || *end != '\0') ? 0 : win;
}

/* The display named by DISPLAY, or NULL after saying so on standard error. */
static inline Display* open_display(const char* tool)
{
    Display* dpy = XOpenDisplay(NULL);
    if (!dpy)
        fprintf(stderr, "%s: cannot open display\n", tool);
    return dpy;
}

/* Whether win lists protocol in its WM_PROTOCOLS property. */
static inline int lists_protocol(Display* dpy, Window win, Atom protocol)
{
    Atom* protocols = NULL;
    int count = 0;
    int found = 0;
    if (XGetWMProtocols(dpy, win, &protocols, &count)) {
        for (int i = 0; i < count; i++)
            if (protocols[i] == protocol)
                found = 1;
        XFree(protocols);
    }
    return found;
}

#endif
