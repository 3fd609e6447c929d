// What only a POSIX host has, for the POSIX-only tests and documents that
// must agree with the implementation: the signals that the interrupt
// cleanup covers.
#ifndef PLATFORM_POSIX_H_
#define PLATFORM_POSIX_H_

#include <vector>

namespace corvane {
namespace platform {

// The signals whose default action ends the process and after which a run
// removes its unfinished packet before it ends by the same signal.
std::vector<int> interrupt_signals();

}  // namespace platform
}  // namespace corvane

#endif  // PLATFORM_POSIX_H_
