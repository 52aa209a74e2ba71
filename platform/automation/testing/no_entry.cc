// A loadable library that is no in-process server: it exports none of the entry points, so
// that the tests can see creation and registration fail on the missing entry point.
extern "C" __attribute__((visibility("default"))) int qorSampleNothing() { return 0; }
