// lumenvault-cli: the command-line front of the recovery engine.
//
// Today it reports its version; scanning and recovery arrive with the engine's public
// operations.
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "version") == 0)) {
    std::printf("lumenvault-cli 0.1.0\n");
    return 0;
  }
  std::fprintf(stderr,
               "usage: lumenvault-cli --version\n"
               "The engine's scan and recovery commands are not built yet.\n");
  return argc > 1 ? 2 : 0;
}
