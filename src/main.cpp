/*
 * Process entry point: whatever the application's Main returns becomes the exit status.
 */
#include "app/command_line.h"

int main(int argc, char** argv) { return quorvane::app::Main(argc, argv); }
