// A program that cannot start: the library it imports is not beside it.
extern "C" __declspec(dllimport) int zcbMissingLibraryAnswer();

int main() { return zcbMissingLibraryAnswer(); }
