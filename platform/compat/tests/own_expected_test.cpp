#define TALVO_FORCE_OWN_EXPECTED 1
#include "expected_test.cpp"
