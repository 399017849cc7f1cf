/*
 * Passes the arguments to dispatch, whose result becomes the exit status.
 */
#include "cli/commands.h"

int main(int argc, char** argv) { return tavrel::dispatch(argc, argv); }
