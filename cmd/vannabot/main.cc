// vannabot imports the project's GitHub pull requests as review changes:
// see bot.h and program.h.
#include "cmd/vannabot/program.h"

int main(int argc, char** argv) { return vannabot::Main(argc, argv); }
