// zubberstats prints statistics about the project's contributors; one run,
// one mode (-mode).
#include "cmd/zubberstats/zubberstats.h"

int main(int argc, char** argv) { return zubberstats::Main(argc, argv); }
