/* Tells how long the machine held back a process that needs nothing but a processor: it
 * sleeps 1 ms at a time, at the priority it was started with, and prints each wake-up that
 * came more than 2 ms late. A figure that the machine moves (how long the program takes to
 * end) is read beside it: what held the probe back held the program back too.
 *
 *   cpu_probe      prints "ready" once running, then "<sleep's end> <woke at>" (monotonic
 *                  seconds, the clock of the test scripts) for each late wake-up, at once;
 *                  runs until it is ended (SIGTERM) or its output is closed. */

#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double monotonic_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Each line in one write: a probe ended meanwhile loses nothing it printed. */
static int say(const char* line)
{
    return write(STDOUT_FILENO, line, strlen(line)) == (ssize_t)strlen(line);
}

int main(void)
{
    const double sleep_seconds = 0.001, late_seconds = 0.002;
    const struct timespec sleep_time = {0, 1000000};
    if (!say("ready\n"))
        return 1;
    for (;;) {
        const double due = monotonic_seconds() + sleep_seconds;
        nanosleep(&sleep_time, NULL);
        const double woke = monotonic_seconds();
        if (woke - due > late_seconds) {
            char line[64];
            snprintf(line, sizeof line, "%.6f %.6f\n", due, woke);
            if (!say(line))
                return 0;
        }
    }
}
