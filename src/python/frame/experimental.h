// Process-wide opt-in for experimental model classes.
#pragma once

namespace morvel::python {

// Throws RuntimeError naming `class_name` while the gate is closed.
void require_experimental(const char* class_name);

}  // namespace morvel::python
