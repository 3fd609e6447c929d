// For the tests: lets a failing expectation on an FtnAddress show its four
// components rather than the bytes of the struct.
#ifndef FTNADDR_FTNADDR_PRINTER_H_
#define FTNADDR_FTNADDR_PRINTER_H_

#include <ostream>

#include "ftnaddr/ftnaddr.h"

namespace corvane {

// Found by the test framework's printer by argument-dependent lookup.
inline void PrintTo(const FtnAddress& a, std::ostream* os) {
  *os << "{" << a.zone << ", " << a.net << ", " << a.node << ", " << a.point << "}";
}

}  // namespace corvane

#endif  // FTNADDR_FTNADDR_PRINTER_H_
