// tav: the backup archiver.
#include "options.h"

int main(int argc, char** argv) { archiver_main(argc, argv); }
