// The entry point on POSIX systems: the arguments are bytes, handed over
// as they are, and there is no wide form of them.
#include "platform/platform.h"

int main(int argc, char** argv) { return corvane::program_main(argc, argv, {}); }
