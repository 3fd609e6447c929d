// The body filter's portable path under its own name, for the body filter
// fuzzer: corvane_portable::BodyFilter is packet/body.cc compiled a second
// time with CORVANE_PORTABLE_BODY (body_portable.cc), so that one binary
// holds both the SIMD path (corvane::BodyFilter) and the portable one.
#ifndef FUZZ_BODY_PORTABLE_H_
#define FUZZ_BODY_PORTABLE_H_

#include "packet/body.h"  // corvane::BodyFilter, the build's own path

// The same header again in another namespace: its guard is lifted and the
// namespace's name is replaced for as long as it is read.
#undef PACKET_BODY_H_
#define corvane corvane_portable
#include "packet/body.h"  // corvane_portable::BodyFilter
#undef corvane

#endif  // FUZZ_BODY_PORTABLE_H_
