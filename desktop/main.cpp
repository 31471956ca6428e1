/*
 * Hands the command line to kivo::run, which never returns here.
 */
#include "desktop/lib.h"

int main(int argc, char** argv) {
    kivo::run(argc, argv);
}
