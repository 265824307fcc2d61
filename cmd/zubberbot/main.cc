// zubberbot runs the project's gardening role account on GitHub and the
// review server: see program.h.
#include "cmd/zubberbot/program.h"

int main(int argc, char** argv) { return zubberbot::Main(argc, argv); }
