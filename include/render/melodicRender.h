#ifndef RENDER_MELODICRENDER_H
#define RENDER_MELODICRENDER_H
// TODO: stub
class MelodicRender
{
public:
    MelodicRender(int, int, int) {}
    virtual ~MelodicRender() {}
};
#endif
