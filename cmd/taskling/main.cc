// taskling: the build agent that runs on every build machine.
#include "cmd/taskling/startup.h"

int main(int argc, char** argv) { taskling_agent::Main(argc, argv); }
