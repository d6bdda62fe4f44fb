// SDL's event filter and the input held aside while a phase is blocked.

#include "EventFilter.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <vector>

namespace {

// What the filter keeps between events.
struct FilterState
{
    // Set by the filter, which may run on another thread than the waits that read them.
    std::atomic<bool> screenDamaged{false};
    std::atomic<bool> closeRequested{false};
    // A blocked wait is under way: every event is taken off SDL's queue as it comes.
    bool blocked = false;
    std::vector<SDL_Event> heldInput;
};

FilterState g_state;

bool IsInput(Uint8 type)
{
    return type == SDL_KEYDOWN || type == SDL_KEYUP || type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEBUTTONUP ||
           type == SDL_MOUSEMOTION;
}

// Events that set the same flag (or the pointer's position): a later one decides it.
bool SameTarget(const SDL_Event& a, const SDL_Event& b)
{
    const bool keyA = a.type == SDL_KEYDOWN || a.type == SDL_KEYUP;
    const bool keyB = b.type == SDL_KEYDOWN || b.type == SDL_KEYUP;
    if (keyA || keyB)
        return keyA && keyB && a.key.keysym.sym == b.key.keysym.sym;
    if (a.type == SDL_MOUSEMOTION || b.type == SDL_MOUSEMOTION)
        return a.type == b.type;
    return a.button.button == b.button.button;
}

void HoldAside(const SDL_Event& event)
{
    // A wheel notch's release changes no flag; its press must stay.
    const bool wheel = event.button.button == SDL_BUTTON_WHEELUP || event.button.button == SDL_BUTTON_WHEELDOWN;
    if (event.type == SDL_MOUSEBUTTONUP && wheel)
        return;
    std::vector<SDL_Event>& held = g_state.heldInput;
    held.erase(std::remove_if(held.begin(), held.end(), [&](const SDL_Event& kept) { return SameTarget(kept, event); }),
               held.end());
    held.push_back(event);
}

// Deals with an event that enters SDL's queue, or is in it (EventFilter.h): gives true when
// it is taken here, and must not be (or stay) queued.
bool TakeEvent(const SDL_Event& event)
{
    switch (event.type) {
    case SDL_VIDEOEXPOSE:
    case SDL_ACTIVEEVENT:
    case SDL_VIDEORESIZE:
        g_state.screenDamaged = true;
        return true;
    case SDL_QUIT: // acted on once the pump has returned (EndOnCloseRequest)
        g_state.closeRequested = true;
        return g_state.blocked;
    default:
        break;
    }
    if (IsInput(event.type) && (g_state.blocked || !g_state.heldInput.empty())) {
        HoldAside(event);
        return true;
    }
    return g_state.blocked;
}

int FilterEvent(const SDL_Event* event)
{
    return TakeEvent(*event) ? 0 : 1;
}

// Takes every event off the queue (TakeEvent): what was given back or queued before the
// blocked phase, and what was pushed into the queue without passing the filter. At the
// phase's start the queue's input came before any input still held (what did not fit when
// the last wait gave it back, and what came after), and goes before it.
void TakeEverythingQueued(bool olderThanHeld)
{
    std::vector<SDL_Event> newer;
    if (olderThanHeld)
        newer.swap(g_state.heldInput);
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_ALLEVENTS) > 0)
        TakeEvent(event);
    for (const SDL_Event& held : newer)
        HoldAside(held);
}

} // namespace

void StartEventFilter()
{
    g_state.screenDamaged = false;
    g_state.closeRequested = false;
    g_state.blocked = false;
    g_state.heldInput.clear();
    SDL_SetEventFilter(FilterEvent);
}

void BeginBlockedPhase()
{
    g_state.blocked = true;
    TakeEverythingQueued(true);
}

void TakeQueuedEvents()
{
    TakeEverythingQueued(false);
}

void EndBlockedPhase()
{
    g_state.blocked = false;
    GiveInputBack();
}

void GiveInputBack()
{
    std::vector<SDL_Event>& held = g_state.heldInput;
    size_t given = 0;
    while (given < held.size() && SDL_PushEvent(&held[given]) == 0)
        given++;
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(given));
}

bool CloseRequested()
{
    return g_state.closeRequested;
}

bool TakeScreenDamage()
{
    return g_state.screenDamaged.exchange(false);
}
