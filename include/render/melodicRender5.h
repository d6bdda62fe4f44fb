#ifndef RENDER_MELODICRENDER5_H
#define RENDER_MELODICRENDER5_H
// TODO: stub
class MelodicRender5
{
public:
    MelodicRender5() {}
    virtual ~MelodicRender5() {}
};
#endif
