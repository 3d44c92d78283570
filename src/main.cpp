/*
 * Starts the program by handing all control to ovelo::run.
 */
#include "lib/run.h"

int main() { ovelo::run(); }
