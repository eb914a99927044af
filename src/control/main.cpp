// SPDX-License-Identifier: GPL-3.0-or-later
#include "control/main_program.h"

int main(int argc, char** argv) { return tinyburn::RunMainProgram(argc, argv); }
