/* A tiny shared object for the image tests: one exported entry point. */
int ImageTestEntry(void)
{
    return 42;
}
