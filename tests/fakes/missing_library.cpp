// A library that the build puts apart from the program that needs it
// (needs_missing_library.cpp), so that the system refuses to start that
// program, as it refuses a CLI whose installation lost a library.
extern "C" __declspec(dllexport) int zcbMissingLibraryAnswer() { return 42; }
