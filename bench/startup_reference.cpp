// The start-up benchmark's reference: a program that loads the shared
// libraries the runtime's programs load (linked without dropping unused ones)
// and returns at once.
int main() { return 0; }
