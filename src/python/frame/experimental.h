// Process-wide opt-in for experimental model classes.
#pragma once

namespace morvel::python {

// Throws RuntimeError naming `class_name` while the gate is closed.
void require_experimental(const char* class_name);

// While one lives, require_experimental passes on this thread: a load re-checks a file's settings
// through the constructor's checks, and files load whatever the gate says.
struct ExperimentalCheckBypass {
    ExperimentalCheckBypass();
    ~ExperimentalCheckBypass();
    ExperimentalCheckBypass(const ExperimentalCheckBypass&) = delete;
    ExperimentalCheckBypass& operator=(const ExperimentalCheckBypass&) = delete;
};

}  // namespace morvel::python
