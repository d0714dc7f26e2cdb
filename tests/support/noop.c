/* A program that does nothing: exits at once with status 0, whatever its arguments. The
   fuzz driver starts it through start and execute with fuzzed command lines. */
int main(void) { return 0; }
