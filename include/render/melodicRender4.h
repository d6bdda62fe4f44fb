#ifndef RENDER_MELODICRENDER4_H
#define RENDER_MELODICRENDER4_H
// TODO: stub
class MelodicRender4
{
public:
    MelodicRender4() {}
    virtual ~MelodicRender4() {}
};
#endif
