// The log capture of the foundation's tests, shared by this folder's tests.
#include "agent/foundation/tests/LogCapture.cpp"
