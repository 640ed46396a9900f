// Stands in for a new build of the host in the self-update tests: run as a
// browser runs the host with nothing to say, a build exits 0 and writes
// nothing. Small, so that the tests' downloads are quick; bytes appended to
// it, which vary an update's digest, change nothing.
int main() { return 0; }
