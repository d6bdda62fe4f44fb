#ifndef RENDER_MELODICRENDER2_H
#define RENDER_MELODICRENDER2_H
// TODO: stub
class MelodicRender2
{
public:
    MelodicRender2(int, int) {}
    virtual ~MelodicRender2() {}
};
#endif
