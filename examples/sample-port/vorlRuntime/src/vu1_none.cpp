// The registry of a runner built without compiled VU1 programs: every
// microprogram is interpreted.
#include "vorl/isa.h"

const vorl::VuCompiled* const vorl_vu1_table = nullptr;
const std::size_t vorl_vu1_count = 0;
