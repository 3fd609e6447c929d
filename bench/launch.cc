// Times short runs of programs, process start to exit, as bench/run needs
// them: without a shell's fork in each figure, and interleaved, so that
// whatever slows the machine down meanwhile slows every program alike.
//
//   launch ROUNDS INPUT DIR PROGRAM [ARG...] [:: PROGRAM [ARG...]]...
//
// Each round runs every program once, in the order given. Before each run
// (and outside its time) every file in DIR is removed, unless DIR is "-"
// (DIR may name several directories, separated by colons);
// each run reads INPUT as its standard input, and its standard output and
// standard error go to /dev/null. A run's time is taken from just before
// fork() to just after waitpid() returns. The output is one line per
// program: its times in microseconds, in the order of the rounds.
//
// Exit status 0; 1 when a run failed (status other than 0, or a signal),
// with the program and its status on standard error; 2 for bad usage.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Removes the files in dir, leaving its subdirectories alone.
void empty_directory(const char* dir) {
  DIR* stream = opendir(dir);
  if (stream == nullptr) {
    std::fprintf(stderr, "launch: can't open %s: %s\n", dir, std::strerror(errno));
    std::exit(1);
  }
  while (const dirent* entry = readdir(stream)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const std::string path = std::string(dir) + "/" + entry->d_name;
    unlink(path.c_str());
  }
  closedir(stream);
}

// One run of argv with input as standard input; returns its wait status,
// and its time in nanoseconds in *elapsed.
int run_once(char* const* argv, int input, int null_output, long long* elapsed) {
  const long long start = now_ns();
  const pid_t child = fork();
  if (child == 0) {
    dup2(input, STDIN_FILENO);
    dup2(null_output, STDOUT_FILENO);
    dup2(null_output, STDERR_FILENO);
    execvp(argv[0], argv);
    _exit(127);
  }
  if (child < 0) {
    std::fprintf(stderr, "launch: fork: %s\n", std::strerror(errno));
    std::exit(1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "launch: waitpid: %s\n", std::strerror(errno));
      std::exit(1);
    }
  }
  *elapsed = now_ns() - start;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: launch ROUNDS INPUT DIR PROGRAM [ARG...] [:: PROGRAM...]\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const char* input_path = argv[2];
  const char* dir = argv[3];
  if (rounds < 1) {
    std::fprintf(stderr, "launch: ROUNDS must be at least 1\n");
    return 2;
  }
  // The programs' argument vectors, each ended by the null that replaces
  // its "::".
  std::vector<char**> programs{argv + 4};
  for (int i = 4; i < argc; ++i) {
    if (std::strcmp(argv[i], "::") == 0) {
      argv[i] = nullptr;
      if (i + 1 >= argc) {
        std::fprintf(stderr, "launch: nothing after the last ::\n");
        return 2;
      }
      programs.push_back(argv + i + 1);
    }
  }
  const int null_output = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_output < 0) {
    std::fprintf(stderr, "launch: can't open /dev/null: %s\n", std::strerror(errno));
    return 1;
  }
  std::vector<std::vector<long long>> times(programs.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      if (std::strcmp(dir, "-") != 0) {
        std::string dirs = dir;
        for (std::size_t from = 0; from <= dirs.size();) {
          std::size_t to = dirs.find(':', from);
          if (to == std::string::npos) to = dirs.size();
          empty_directory(dirs.substr(from, to - from).c_str());
          from = to + 1;
        }
      }
      const int input = open(input_path, O_RDONLY | O_CLOEXEC);
      if (input < 0) {
        std::fprintf(stderr, "launch: can't open %s: %s\n", input_path, std::strerror(errno));
        return 1;
      }
      long long elapsed = 0;
      const int status = run_once(programs[p], input, null_output, &elapsed);
      close(input);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "launch: %s failed (wait status %d)\n", programs[p][0], status);
        return 1;
      }
      times[p].push_back(elapsed);
    }
  }
  for (const std::vector<long long>& list : times) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::printf("%s%lld", i == 0 ? "" : " ", (list[i] + 500) / 1000);
    }
    std::printf("\n");
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
