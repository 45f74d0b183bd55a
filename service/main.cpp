/*
 * Hands the process arguments to QuillonMain and returns its result as the exit status.
 */
#include "service/entry.h"

int main(int argc, char** argv) { return QuillonMain(argc, argv); }
