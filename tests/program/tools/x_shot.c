/* Takes screenshots of a window on request, each for a few milliseconds of processor time:
 * the tests poll the screen several times a second, and a new ImageMagick process for each
 * picture cost about 60 ms of processor time and 120 ms of waiting. The X server copies the
 * pixels into memory shared with the tool (MIT-SHM) when it offers that: through the
 * connection, a picture of the window cost 11 ms of the kernel's time in the tool alone.
 *
 *   x_shot <window id>      (decimal or 0x-prefixed)
 *
 * Prints "ready" once connected. Then, for each line read on standard input, writes the
 * window's content as a binary PPM (P6, 8 bits a channel) to standard output, or one line
 * "error <what>" when the window cannot be read (not mapped, gone). Ends at the end of its
 * input (status 0) or when the connection to the X server is lost (status 1). Exit status 2
 * on a usage error, 3 when the display cannot be opened. */

#define _POSIX_C_SOURCE 200809L

#include "x_tool.h"

#include <X11/extensions/XShm.h>
#include <stdint.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

static int g_last_error; /* the last X error's code, 0 when none came */

static int note_error(Display* dpy, XErrorEvent* error)
{
    (void)dpy;
    g_last_error = error->error_code;
    return 0;
}

/* The position of a mask's lowest set bit and its width in bits. */
static void mask_shape(unsigned long mask, int* shift, int* bits)
{
    *shift = 0;
    *bits = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        (*shift)++;
    }
    while (mask & 1) {
        mask >>= 1;
        (*bits)++;
    }
}

static unsigned char channel(unsigned long pixel, int shift, int bits)
{
    if (bits == 0)
        return 0;
    const unsigned long value = (pixel >> shift) & ((1UL << bits) - 1);
    return (unsigned char)(bits >= 8 ? value >> (bits - 8) : value * 255 / ((1UL << bits) - 1));
}

/* The picture the X server copies the window into, in shared memory, kept from one
 * screenshot to the next while the window keeps its size. */
struct shared_image {
    XImage* image;
    XShmSegmentInfo segment;
};

static void release_shared(Display* dpy, struct shared_image* shared)
{
    if (!shared->image)
        return;
    XShmDetach(dpy, &shared->segment);
    XSync(dpy, False);
    XDestroyImage(shared->image);
    shmdt(shared->segment.shmaddr);
    shared->image = NULL;
}

/* A shared picture of the window's size and visual; 0 when the server cannot attach one. */
static int prepare_shared(Display* dpy, const XWindowAttributes* attributes, struct shared_image* shared)
{
    XImage* image = shared->image;
    if (image && image->width == attributes->width && image->height == attributes->height &&
        image->depth == attributes->depth)
        return 1;
    release_shared(dpy, shared);
    image = XShmCreateImage(dpy, attributes->visual, (unsigned)attributes->depth, ZPixmap, NULL,
                            &shared->segment, (unsigned)attributes->width, (unsigned)attributes->height);
    if (!image)
        return 0;
    shared->segment.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * (size_t)image->height,
                                   IPC_CREAT | 0600);
    if (shared->segment.shmid < 0) {
        XDestroyImage(image);
        return 0;
    }
    shared->segment.shmaddr = image->data = shmat(shared->segment.shmid, NULL, 0);
    shared->segment.readOnly = False;
    g_last_error = 0;
    const int attached = image->data != (char*)-1 && XShmAttach(dpy, &shared->segment);
    XSync(dpy, False);
    shmctl(shared->segment.shmid, IPC_RMID, NULL); /* freed once both have let go */
    if (!attached || g_last_error) {
        if (image->data != (char*)-1)
            shmdt(image->data);
        image->data = NULL;
        XDestroyImage(image);
        return 0;
    }
    shared->image = image;
    return 1;
}

/* Writes one picture of win, or an error line; gives 0 when standard output is gone. */
static int shoot(Display* dpy, Window win, int use_shared, struct shared_image* shared, unsigned char** rgb,
                 size_t* capacity)
{
    XWindowAttributes attributes;
    g_last_error = 0;
    if (!XGetWindowAttributes(dpy, win, &attributes) || g_last_error) {
        printf("error cannot read the window's attributes (X error %d)\n", g_last_error);
        return fflush(stdout) == 0;
    }
    XImage* image = NULL;
    if (use_shared && prepare_shared(dpy, &attributes, shared)) {
        g_last_error = 0;
        if (XShmGetImage(dpy, win, shared->image, 0, 0, AllPlanes))
            image = shared->image;
    } else {
        g_last_error = 0; /* a shared picture the server could not attach (its server runs as another user) */
        image = XGetImage(dpy, win, 0, 0, (unsigned)attributes.width, (unsigned)attributes.height, AllPlanes,
                          ZPixmap);
    }
    XSync(dpy, False);
    if (!image || g_last_error) {
        if (image && image != shared->image)
            XDestroyImage(image);
        printf("error cannot read the window's pixels (X error %d; not viewable?)\n", g_last_error);
        return fflush(stdout) == 0;
    }
    const size_t w = (size_t)image->width, h = (size_t)image->height;
    if (*capacity < w * h * 3) {
        free(*rgb);
        *capacity = w * h * 3;
        *rgb = malloc(*capacity);
        if (!*rgb) {
            fprintf(stderr, "x_shot: out of memory\n");
            exit(1);
        }
    }
    int rs, rb, gs, gb, bs, bb;
    mask_shape(image->red_mask, &rs, &rb);
    mask_shape(image->green_mask, &gs, &gb);
    mask_shape(image->blue_mask, &bs, &bb);
    unsigned char* out = *rgb;
    const int direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
    /* Xvfb's pixels: 8 bits a channel, blue in the low byte, taken byte by byte. */
    const int bgrx = direct && rs == 16 && gs == 8 && bs == 0 && rb == 8 && gb == 8 && bb == 8;
    for (size_t y = 0; y < h; y++) {
        const unsigned char* bytes = (const unsigned char*)image->data + y * (size_t)image->bytes_per_line;
        const uint32_t* row = (const uint32_t*)(const void*)bytes;
        for (size_t x = 0; x < w; x++) {
            if (bgrx) {
                *out++ = bytes[4 * x + 2];
                *out++ = bytes[4 * x + 1];
                *out++ = bytes[4 * x];
                continue;
            }
            /* 32-bit pixels in the machine's order read directly; others one by one. */
            const unsigned long pixel = direct ? row[x] : XGetPixel(image, (int)x, (int)y);
            *out++ = channel(pixel, rs, rb);
            *out++ = channel(pixel, gs, gb);
            *out++ = channel(pixel, bs, bb);
        }
    }
    if (image != shared->image)
        XDestroyImage(image);
    printf("P6\n%zu %zu\n255\n", w, h);
    fwrite(*rgb, 1, w * h * 3, stdout);
    return fflush(stdout) == 0;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s <window id>\n", argv[0]);
        return 2;
    }
    const Window win = parse_window_id(argv[1]);
    if (win == 0) {
        fprintf(stderr, "x_shot: not a window id: %s\n", argv[1]);
        return 2;
    }
    Display* dpy = open_display("x_shot");
    if (!dpy)
        return 3;
    XSetErrorHandler(note_error); /* a lost connection still ends the tool (Xlib's handler) */
    printf("ready\n");
    fflush(stdout);

    const int use_shared = XShmQueryExtension(dpy);
    struct shared_image shared = {NULL, {0}};
    unsigned char* rgb = NULL;
    size_t capacity = 0;
    char line[64];
    while (fgets(line, sizeof line, stdin))
        if (!shoot(dpy, win, use_shared, &shared, &rgb, &capacity))
            break;
    release_shared(dpy, &shared);
    free(rgb);
    XCloseDisplay(dpy);
    return 0;
}
