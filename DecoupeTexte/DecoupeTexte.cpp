#include "DecoupeTexte.h"
// TODO
