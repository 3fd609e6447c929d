// The entry point on Windows (linked with -municode): the C runtime splits
// the wide command line by the same rules as the narrow one, and each
// argument is then converted to the ANSI code page. The narrow command line
// that main() would get is converted "best fit": a full-width quotation
// mark (U+FF02) becomes '"' before the split, so that the rest of a subject
// could become options.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32.h"

extern "C" int wmain(int argc, wchar_t** argv) {
  using corvane::platform::ArgumentProblem;
  const UINT code_page = GetACP();
  std::vector<std::string> arguments(static_cast<std::size_t>(argc));
  ArgumentProblem problem;
  for (int i = 0; i < argc; ++i) {
    std::uint32_t unmapped = 0;
    const bool converted = corvane::platform::narrow_argument(
        argv[i], code_page, &arguments[static_cast<std::size_t>(i)], &unmapped);
    // The program's own path is not used; a folder name the code page
    // cannot hold must not stop it.
    if (!converted && i > 0 && problem.index == 0) {
      problem.index = i;
      problem.character = unmapped;
    }
  }
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  return corvane::program_main(argc, pointers.data(), problem);
}
