/*
 * Sets up the runtime for the process, then hands the arguments to sshprobe::Main.
 */
#include "cmd/taskling/sshprobe/sshprobe.h"
#include "runtime/init.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  return sshprobe::Main(argc, argv);
}
