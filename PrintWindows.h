#ifndef PRINTWINDOWS_H
#define PRINTWINDOWS_H
#include <SDL.h>
#include <string>
// TODO: stub
class PrintWindow
{
public:
    PrintWindow(std::string, std::string, SDL_Rect, int) {}
    void Blit() {}
    void SetShow(bool) {}
};
#endif
