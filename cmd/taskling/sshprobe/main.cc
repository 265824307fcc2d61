#include "cmd/taskling/sshprobe/sshprobe.h"

int main(int argc, char** argv) { return sshprobe::Main(argc, argv); }
