// The stand-in adb for this test binary: the same private installation, chosen before
// main, that the core tests use.
#include "../../velmora-core/tests/fake_adb.cpp"
