#ifndef EVENT_FILTER_H
#define EVENT_FILTER_H

// SDL's event filter, installed by the window, and the input it holds aside. The filter runs
// as events enter SDL's queue, whoever drains it:
//  - repaint and focus events only mark the screen damaged: nothing reads them from the
//    queue, and a few hundred of them (a pointer crossing the window, another window dragged
//    over it) would fill it;
//  - a close request is noted, also when it found the queue full; outside a blocked phase it
//    is queued too, for the drain;
//  - while a phase is blocked, input is held aside from SDL's small queue (it holds 128 events
//    and drops the rest: a flood would push out the last press), and given back when its wait
//    ends; after that too while held input waits to be given back, so that it keeps its order.
//    Only the latest event of each key, of each button and of the pointer is kept, in the order
//    of arrival: the drain after the phase sets every flag exactly as the whole sequence would
//    have. What the queue cannot take when it is given back stays held, with the input that
//    comes after it, until a wait gives it back;
//  - the program uses no other event: a blocked phase drops them.
// One filter for the process, as SDL's queue is one. Main thread, but for the filter itself.

// Installs the filter with its state afresh: no damage, no close request, nothing held, no
// phase blocked.
void StartEventFilter();

// A blocked phase starts: every event is taken off SDL's queue as it comes, beginning with what
// the queue holds, which came before anything held.
void BeginBlockedPhase();

// During a blocked phase: takes off the queue what was pushed into it past the filter.
void TakeQueuedEvents();

// The blocked phase ends: the held input goes back to the queue, as far as it takes it.
void EndBlockedPhase();

// Outside a blocked phase: gives back what did not fit when the last one ended.
void GiveInputBack();

// Whether a close request came.
bool CloseRequested();

// Whether the window system asked for a repaint or the window's state changed since the last
// call.
bool TakeScreenDamage();

#endif
