#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "korvani-tuner: no mode is available yet\n");
  return 2;
}
