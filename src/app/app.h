// Start-up and command line.
#pragma once

int app_main(int argc, char** argv);
