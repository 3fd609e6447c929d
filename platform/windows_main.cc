// The entry point on Windows (linked with -municode): the C runtime splits
// the wide command line by the same rules as the narrow one, and each
// argument is then converted to the ANSI code page. The narrow command line
// that main() would get is converted "best fit": a full-width quotation
// mark (U+FF02) becomes '"' before the split, so that the rest of a subject
// could become options. Each argument's UTF-8 form goes along, so that a
// text the ANSI code page cannot hold can still be converted into the -C
// set.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32.h"

extern "C" int wmain(int argc, wchar_t** argv) {
  using corvane::platform::WideArgument;
  const UINT code_page = GetACP();
  std::vector<std::string> arguments(static_cast<std::size_t>(argc));
  std::vector<WideArgument> wide(static_cast<std::size_t>(argc));
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    WideArgument& argument = wide[i];
    // unmapped stays 0 when the argument converts.
    corvane::platform::narrow_argument(argv[i], code_page, &arguments[i], &argument.unmapped);
    std::uint32_t surrogate = 0;
    argument.utf8_exact =
        corvane::platform::narrow_argument(argv[i], CP_UTF8, &argument.utf8, &surrogate);
  }
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(&argument[0]);
  pointers.push_back(nullptr);
  return corvane::program_main(argc, pointers.data(), wide);
}
