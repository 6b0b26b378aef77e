/*
 * Hands the whole command line to tarno_main and returns its exit status.
 */
#include "core/frontend.h"

int main(int argc, char** argv) { return tarno_main(argc, argv); }
