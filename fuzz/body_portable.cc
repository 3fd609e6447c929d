// packet/body.cc once more, its portable path in namespace corvane_portable
// (see body_portable.h).
#define CORVANE_PORTABLE_BODY 1
#define corvane corvane_portable
#include "packet/body.cc"  // NOLINT(bugprone-suspicious-include)
