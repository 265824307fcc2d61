/*
 * Prepares the process, then lets the keeper's Main handle the command line and supply the exit
 * status.
 */
#include "cmd/rundockertaskling/keeper.h"
#include "runtime/init.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  return rundockertaskling::Main(argc, argv);
}
