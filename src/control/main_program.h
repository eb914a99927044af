// The main sequence of a run.
#pragma once

namespace tinyburn {

// Returns the exit status of a run that reaches the end of the sequence.
int RunMainProgram(int argc, char** argv);

}  // namespace tinyburn
