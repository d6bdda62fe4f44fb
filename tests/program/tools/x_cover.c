/* Covers a window with another for a while, then uncovers it, as a person dragging a window
 * over it and away would: the covered window must then repaint what it shows (Expose).
 *
 *   x_cover <window id> <hold ms>      (id decimal or 0x-prefixed hexadecimal)
 *
 * Maps a window of plain magenta exactly over the given one (override-redirect: placed as
 * asked, without a window manager's frame), keeps it there hold ms from the moment it is on
 * screen, unmaps it and exits 0. Prints two CLOCK_MONOTONIC times in seconds, each once the
 * X server has done it: "covered <t>" and "uncovered <t>". Exit status 1 on a usage error,
 * 2 when the display cannot be opened, 3 when the window cannot be inspected. */

#define _POSIX_C_SOURCE 200809L

#include "x_tool.h"

static int ignore_error(Display* dpy, XErrorEvent* error)
{
    (void)dpy;
    (void)error;
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <window id> <hold ms>\n", argv[0]);
        return 1;
    }
    const Window target = parse_window_id(argv[1]);
    if (target == 0) {
        fprintf(stderr, "x_cover: not a window id: %s\n", argv[1]);
        return 1;
    }
    char* end = NULL;
    const long hold_ms = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || hold_ms < 0) {
        fprintf(stderr, "x_cover: not a time in milliseconds: %s\n", argv[2]);
        return 1;
    }

    Display* dpy = open_display("x_cover");
    if (!dpy)
        return 2;
    XSetErrorHandler(ignore_error);
    const Window root = DefaultRootWindow(dpy);
    XWindowAttributes target_attr;
    int x = 0, y = 0;
    Window child;
    if (!XGetWindowAttributes(dpy, target, &target_attr)
        || !XTranslateCoordinates(dpy, target, root, 0, 0, &x, &y, &child)) {
        fprintf(stderr, "x_cover: cannot read the place of window 0x%lx\n", (unsigned long)target);
        XCloseDisplay(dpy);
        return 3;
    }

    XColor magenta = {0};
    magenta.red = 0xffff;
    magenta.blue = 0xffff;
    magenta.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &magenta);
    XSetWindowAttributes attr = {0};
    attr.override_redirect = True;
    attr.background_pixel = magenta.pixel;
    attr.event_mask = ExposureMask;
    const Window cover = XCreateWindow(dpy, root, x, y, (unsigned)target_attr.width,
                                       (unsigned)target_attr.height, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                                       &attr);
    XMapRaised(dpy, cover);
    /* On screen, painted with its background, once the server sends its first Expose. */
    XEvent ev;
    XWindowEvent(dpy, cover, ExposureMask, &ev);
    XSync(dpy, False);
    printf("covered %.6f\n", monotonic_seconds());
    fflush(stdout);

    const struct timespec hold = {hold_ms / 1000, (hold_ms % 1000) * 1000000L};
    nanosleep(&hold, NULL);
    XUnmapWindow(dpy, cover);
    XSync(dpy, False);
    printf("uncovered %.6f\n", monotonic_seconds());
    XCloseDisplay(dpy);
    return 0;
}
