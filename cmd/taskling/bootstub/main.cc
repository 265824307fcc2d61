/*
 * Sets the process up, then exits with the status bootstub::Main returns.
 */
#include "cmd/taskling/bootstub/bootstub.h"
#include "runtime/init.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  return bootstub::Main(argc, argv);
}
