// The tool's name and version as they appear in the banner, the packet's
// PID kludge and tear line, and --version.
#ifndef BASE_VERSION_H_
#define BASE_VERSION_H_

namespace corvane {

constexpr const char* kProgramName = "Corvane";
constexpr const char* kVersion = "1.7";

}  // namespace corvane

#endif  // BASE_VERSION_H_
