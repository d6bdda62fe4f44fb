#ifndef PROCESS_H
#define PROCESS_H

// What the program inherits from whoever started it and cannot choose: the standard
// descriptors (possibly closed), a console that may go away, and the signals that ask it
// to end. None of these may leave it hung or end it without its clean-up.

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null (else the first file or
// connection opened would take its place, and console output would go there), has the
// console's output go through queues (Console.h: a console that takes nothing never holds
// the program), written out at exit by FlushConsole, ignores
// SIGPIPE (a console that went away fails writes instead of killing the program), and has
// SIGTERM, SIGINT and SIGHUP, unless inherited as ignored, ask the program to end
// (EndRequested) and arm the exit deadline. The first thing the program does, before SDL
// installs its own signal handlers. Main thread; not for the audio callback.
void SetUpProcess();

// Whether a signal has asked the program to end. Safe from any thread and from the audio
// callback.
bool EndRequested();

// A descriptor that becomes readable once a signal has asked the program to end, for a wait
// to poll beside its others; -1 before SetUpProcess. Safe from any thread and from the
// audio callback.
int EndRequestFd();

// Writes out what the program printed (the C library's buffers flushed) and waits until the
// console has it, at most until half the exit deadline after the exit's start (ArmExitDeadline;
// the call, when none is armed). Every way out of the process passes here: exit's handlers,
// and before an _exit. Any thread; not from a signal handler.
void FlushConsole();

// Ends the process with status 1 one second from the first call if it has not ended by then
// (an exit whose clean-up hangs; five seconds under LeakSanitizer, whose leak check at exit
// takes up to one); later calls change nothing. Async-signal-safe; safe from
// any thread and from the audio callback.
void ArmExitDeadline();

#endif
