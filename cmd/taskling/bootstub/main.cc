#include "cmd/taskling/bootstub/bootstub.h"

int main(int argc, char** argv) { return bootstub::Main(argc, argv); }
